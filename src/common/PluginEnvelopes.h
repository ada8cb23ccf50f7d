#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/Container.h"

namespace vantrel {

// The answers of the bridge's commands: a result with the OK status whose
// message is a JSON envelope, the caller's members first, then "success"
// ("TRUE" or "FALSE"); failures carry "editions" too. A failure's "message"
// reaches the page with the paths it names made relative (see
// VNTFileManagement::descriptionForPage).
platform::PluginResult pluginSuccessResultWithMessageDictionary(
    const nlohmann::json& message = nlohmann::json::object());
platform::PluginResult pluginFailureResultWithMessageDictionary(
    const nlohmann::json& message = nlohmann::json::object());
// A failure whose "editions" lists the installed editions (not edition 0),
// each marked local and not subscribed.
platform::PluginResult pluginFailureResultWithLocalEditionsAndMessageDictionary(
    const nlohmann::json& message = nlohmann::json::object());

// Compact JSON text; text that is not UTF-8 is replaced rather than failing
// the answer.
std::string JSONStringFromDictionary(const nlohmann::ordered_json& dictionary);

}  // namespace vantrel
