/*
 * Loads the packaged settings file and reads its "legacy" flag. The result of read() can go
 * straight into legacyFlag, which takes a failed read as false.
 */
#include "common/PackagedSettings.h"

#include "platform/Context.h"
#include "platform/JsonText.h"

namespace vantrel {

std::optional<nlohmann::json> PackagedSettings::read(std::string* failure) {
  // Gives every failure the same exit: the reason goes to the caller if a string was passed, and
  // the result is empty.
  const auto report = [&](std::string what) -> std::optional<nlohmann::json> {
    if (failure) *failure = std::move(what);
    return std::nullopt;
  };
  const auto path = bundle().pathForResource("default", "js", "www");
  if (!path) return report("The package has no www/default.js file.");
  Error error;
  const auto text = files().readFile(*path, &error);
  if (!text) return report(error.description);
  std::string why;
  auto settings = platform::parseJsonText(*text, &why);
  if (!settings) return report("www/default.js: " + why);
  return settings;
}

// Text is not interpreted: "1" or "true" as a string gives false, while the number 0.5 gives true.
bool PackagedSettings::legacyFlag(const std::optional<nlohmann::json>& settings) {
  if (!settings || !settings->is_object()) return false;
  const auto legacy = settings->find("legacy");
  if (legacy == settings->end()) return false;
  if (legacy->is_boolean()) return legacy->get<bool>();
  if (legacy->is_number()) return legacy->get<double>() != 0;
  return false;
}

}  // namespace vantrel
