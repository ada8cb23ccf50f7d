#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/Error.h"

namespace vantrel {

// Preference keys that more than one part of the shell reads or writes.
inline constexpr const char* kCurrentAppPreference = "vn_current_app_id";
inline constexpr const char* kDefaultAppPreference = "vn_default_app_id";
inline constexpr const char* kLaunchPagePreference = "vn_launch_page";
inline constexpr const char* kUserDetailsPreference = "vn_user_details";
inline constexpr const char* kApplicationSchemaPreference = "current_application_schema_v2";
inline constexpr const char* kCurrentBundleIDPreference = "VNTCurrentBundleID";
// Followed by an app id: the web application's storage entry for that app.
inline constexpr const char* kAppStoragePreferencePrefix = "vantrel-storage-app-";

// How the current-app record is written: at launch as pretty-printed JSON
// with "legacy" 0 or 1; on a return to the default edition as compact JSON
// with "legacy" true or false. Readers accept both.
enum class CurrentAppRecordForm { launch, returnToDefault };

// Stores the current-app record {"appId", "legacy", "startingPageId"} as
// JSON text under "vn_current_app_id". Main thread only. On failure the
// stored record is unchanged and `error` (may be null) says why.
[[nodiscard]] bool storeCurrentAppRecord(const nlohmann::json& appID,
                                         const nlohmann::json& startingPageID, bool legacy,
                                         CurrentAppRecordForm form, Error* error = nullptr);

// The "appId" of the stored current-app record; nothing when the record is
// missing, not JSON, or has none.
std::optional<nlohmann::json> currentAppRecordAppID();

}  // namespace vantrel
