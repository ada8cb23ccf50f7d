#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vantrel {

// Replaces the values of secret-bearing members ("password", tokens) with a
// placeholder, at any depth, for log lines. A string that holds JSON text
// (an object or an array) is redacted the same way, since the web
// application stores whole records as text. Parts nested too deep to walk
// are replaced with a placeholder too.
nlohmann::json redactedForLog(const nlohmann::json& value);

// A result's message with its secrets replaced, for log lines. A message
// longer than a log line can show (a list of thousands of editions) is
// given by its length only: redacting it would mean reading it whole, to
// write the first 4 KiB.
std::string redactedMessage(const std::optional<std::string>& message);

// What a stored value is, without what it holds: its type and length, such
// as "string of 12 bytes" or "object of 3 members". For values that may
// hold a secret under any name.
std::string shapeForLog(const nlohmann::json& value);

}  // namespace vantrel
