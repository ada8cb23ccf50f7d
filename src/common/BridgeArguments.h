#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace vantrel {

// How the commands read the arguments the web application passes. Its
// scripts send whatever they hold, so each reader takes any JSON value and
// never throws. The two flag rules differ on purpose: the scope of a stored
// value refuses what it cannot read, the tracking calls take anything.

// An id or number: the integer value of a JSON number, or of text that
// starts with a number; nothing otherwise.
std::optional<std::int64_t> numericArgument(const nlohmann::json& value);

// A scope flag as the bridge delivers one: true or false, or a number (true
// unless zero); nothing for any other value, which the caller refuses.
std::optional<bool> strictFlag(const nlohmann::json& value);

// A flag as the original platform reads one from any value (an argument,
// or a flag in a web service answer): numbers are true unless zero, text is
// true when it begins with Y, y, T, t or a non-zero digit, null is false,
// and anything else is present, so true.
bool lenientFlag(const nlohmann::json& value);

}  // namespace vantrel
