#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vantrel {

// The packaged settings: the one JSON object in the package's "www/default.js".
struct PackagedSettings {
  // The parsed content, or nothing with a description of what went wrong
  // (file missing or unreadable, or not JSON).
  static std::optional<nlohmann::json> read(std::string* failure = nullptr);

  // The "legacy" flag: false when absent or unreadable; a number counts as
  // true when it is not zero.
  static bool legacyFlag(const std::optional<nlohmann::json>& settings);
};

}  // namespace vantrel
