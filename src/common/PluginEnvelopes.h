#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/Container.h"
#include "platform/Export.h"

namespace vantrel {

// The answers of the bridge's commands: a result with the OK status whose
// message is a JSON envelope, the caller's members first, then "success"
// ("TRUE" or "FALSE"); failures carry "editions" too. A failure's "message"
// reaches the page with the paths it names made relative (see
// VNTFileManagement::descriptionForPage).
VANTREL_EXPORT platform::PluginResult pluginSuccessResultWithMessageDictionary(
    const nlohmann::json& message = nlohmann::json::object());
VANTREL_EXPORT platform::PluginResult pluginFailureResultWithMessageDictionary(
    const nlohmann::json& message = nlohmann::json::object());
// A failure whose "editions" lists the installed editions (not edition 0),
// each marked local and not subscribed.
VANTREL_EXPORT platform::PluginResult pluginFailureResultWithLocalEditionsAndMessageDictionary(
    const nlohmann::json& message = nlohmann::json::object());

// Compact JSON text; text that is not UTF-8 is replaced rather than failing
// the answer.
std::string JSONStringFromDictionary(const nlohmann::ordered_json& dictionary);

}  // namespace vantrel
