#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vantrel {

// Replaces the values of secret-bearing members ("password", tokens) with a
// placeholder, at any depth, for log lines.
nlohmann::json redactedForLog(const nlohmann::json& value);

// A result's message with its secrets replaced, for log lines.
std::string redactedMessage(const std::optional<std::string>& message);

}  // namespace vantrel
