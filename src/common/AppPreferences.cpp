/*
 * Writes and reads the current-app record, a small JSON text held in one preference.
 */
#include "common/AppPreferences.h"

#include "platform/Context.h"
#include "platform/JsonText.h"

namespace vantrel {

using nlohmann::json;
using nlohmann::ordered_json;

bool storeCurrentAppRecord(const json& appID, const json& startingPageID, bool legacy,
                           CurrentAppRecordForm form, Error* error) {
  const bool atLaunch = form == CurrentAppRecordForm::launch;
  // With legacy set, a launch writes "legacy": 1 over indented lines, and a return to the default
  // edition writes "legacy":true on one line; an indent of -1 means compact.
  const ordered_json record = {{"appId", appID},
                               {"legacy", atLaunch ? json(legacy ? 1 : 0) : json(legacy)},
                               {"startingPageId", startingPageID}};
  return preferences().setValue(kCurrentAppPreference, record.dump(atLaunch ? 2 : -1), error);
}

std::optional<json> currentAppRecordAppID() {
  const auto text = preferences().string(kCurrentAppPreference);
  if (!text) return std::nullopt;
  // Web content can write this preference too: anything unreadable counts
  // as no record.
  const auto record = platform::parseJsonText(*text);
  // An "appId" of null is returned as a JSON null, which differs from the empty optional for an
  // unusable record.
  if (record && record->is_object() && record->contains("appId")) return record->at("appId");
  return std::nullopt;
}

}  // namespace vantrel
