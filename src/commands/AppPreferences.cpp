/*
 * Writes the current app's record to one preference as JSON text and reads its app id back.
 */
#include "commands/AppPreferences.h"

#include "platform/Context.h"

namespace vantrel {

using nlohmann::json;
using nlohmann::ordered_json;

bool storeCurrentAppRecord(const json& appID, const json& startingPageID, bool legacy,
                           CurrentAppRecordForm form, Error* error) {
  const bool atLaunch = form == CurrentAppRecordForm::launch;
  // With legacy set, the launch form holds 1 and is indented by two spaces; the other form holds
  // true, on one line.
  const ordered_json record = {{"appId", appID},
                               {"legacy", atLaunch ? json(legacy ? 1 : 0) : json(legacy)},
                               {"startingPageId", startingPageID}};
  return preferences().setValue(kCurrentAppPreference, record.dump(atLaunch ? 2 : -1), error);
}

// Absent text, malformed JSON and a record without "appId" all give nothing.
std::optional<json> currentAppRecordAppID() {
  const auto text = preferences().string(kCurrentAppPreference);
  if (!text) return std::nullopt;
  try {
    const json record = json::parse(*text);
    if (record.is_object() && record.contains("appId")) return record.at("appId");
  } catch (const json::parse_error&) {
  }
  return std::nullopt;
}

}  // namespace vantrel
