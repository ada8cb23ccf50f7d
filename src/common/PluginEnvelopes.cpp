#include "common/PluginEnvelopes.h"

#include "editions/VNTEditionManagement.h"
#include "editions/VNTFileManagement.h"

namespace vantrel {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::PluginResult;

namespace {

// An object as an ordered one: the envelope operations add their members after the caller's.
ordered_json orderedCopy(const json& message) {
  ordered_json envelope = ordered_json::object();
  if (message.is_object())
    for (const auto& [key, value] : message.items()) envelope[key] = value;
  return envelope;
}

// A failure's envelope. Its message often ends with an error's description,
// which may name files; the page gets their paths without the folders that
// would tell where the user's files are (log lines keep them whole).
ordered_json failureEnvelope(const json& message) {
  ordered_json envelope = orderedCopy(message);
  const auto text = envelope.find("message");
  if (text != envelope.end() && text->is_string())
    *text = VNTFileManagement::descriptionForPage(text->get<std::string>());
  envelope["success"] = "FALSE";
  return envelope;
}

}  // namespace

PluginResult pluginSuccessResultWithMessageDictionary(const json& message) {
  ordered_json envelope = orderedCopy(message);
  envelope["success"] = "TRUE";
  return PluginResult::ok(JSONStringFromDictionary(envelope));
}

PluginResult pluginFailureResultWithMessageDictionary(const json& message) {
  ordered_json envelope = failureEnvelope(message);
  envelope["editions"] = ordered_json::array();
  return PluginResult::ok(JSONStringFromDictionary(envelope));
}

PluginResult pluginFailureResultWithLocalEditionsAndMessageDictionary(const json& message) {
  ordered_json envelope = failureEnvelope(message);
  ordered_json editions = ordered_json::array();
  const auto catalogue = VNTEditionManagement::sharedEditionManager();
  std::vector<EditionID> listed;
  for (const auto& edition : catalogue->installedEditions()) {
    if (edition->editionID == 0) continue;
    json entry = edition->dictionaryForJSONRepresentation();
    entry["is_local"] = "TRUE";
    entry["is_subscribed"] = "FALSE";
    editions.push_back(orderedCopy(entry));
    listed.push_back(edition->editionID);
  }
  catalogue->prepareCoverFolders(std::move(listed), false);
  envelope["editions"] = std::move(editions);
  return PluginResult::ok(JSONStringFromDictionary(envelope));
}

std::string JSONStringFromDictionary(const ordered_json& dictionary) {
  return dictionary.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vantrel
