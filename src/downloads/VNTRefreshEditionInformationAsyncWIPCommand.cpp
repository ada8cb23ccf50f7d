#include "downloads/VNTRefreshEditionInformationAsyncWIPCommand.h"

#include <algorithm>
#include <optional>
#include <set>

#include "commands/PluginEnvelopes.h"
#include "downloads/VNTDownloadManager.h"
#include "editions/VNTEditionManagement.h"

namespace vantrel {

using nlohmann::json;

namespace {

bool contains(const std::vector<EditionPtr>& editions, const VNTEdition& edition) {
  return std::any_of(editions.begin(), editions.end(),
                     [&](const EditionPtr& e) { return e->isEqual(edition); });
}

// The "edition_list" of a well-formed answer; nothing for an answer without
// a result or without a list.
const json* editionList(const std::shared_ptr<VNTWebServiceResponse>& response) {
  if (!response || !response->resultDictionary().is_object()) return nullptr;
  const json& result = response->resultDictionary();
  const auto list = result.find("edition_list");
  return list != result.end() && list->is_array() ? &*list : nullptr;
}

json failureMessage(const std::string& message) { return json{{"message", message}}; }

// The ids of every edition the list names, whether or not its record is
// usable: an edition offered with a flaw is still offered, and deleting it
// would lose what the reader has. Nothing when an element names no edition
// that can be read, since then any installed edition may be the one meant.
std::optional<std::set<EditionID>> offeredEditionIDs(const json& list) {
  std::set<EditionID> ids;
  for (const json& element : list) {
    const auto id = element.is_object() ? element.find("edition_id") : element.end();
    const auto value =
        element.is_object() && id != element.end() ? numericArgument(*id) : std::nullopt;
    if (!value) return std::nullopt;
    ids.insert(*value);
  }
  return ids;
}

}  // namespace

std::vector<EditionPtr> editionsFromList(const json& list) {
  std::vector<EditionPtr> editions;
  if (!list.is_array()) return editions;
  for (const json& element : list) {
    try {
      editions.push_back(std::make_shared<VNTEdition>(element, std::nullopt));
    } catch (const InvalidEditionError& invalid) {
      logf("Skipping an edition: %s", invalid.what());
    }
  }
  return editions;
}

void VNTQueryEditionInformationAsyncWIPCommand::start() {
  const json* type = command().argument(0);
  const auto value = type ? numericArgument(*type) : std::nullopt;
  if (!value)
    return completeWithResult(pluginFailureResultWithMessageDictionary(
        failureMessage("queryEditionInformation needs a query type (a number).")));
  queryType_ = *value;

  std::vector<EditionPtr> localEditions;
  for (const json& app : VNTDownloadManager::localApps()) {
    const auto legacy = app.is_object() ? app.find("legacy") : app.end();
    if (!app.is_object() || legacy == app.end() || integerValue(*legacy) == 0) continue;
    const auto assets = app.find("assets");
    if (assets == app.end()) continue;
    for (auto& edition : editionsFromList(*assets)) localEditions.push_back(std::move(edition));
  }

  if (queryType_ & kQueryLocalEditions) {
    localEditionsToReturnArray_ = std::move(localEditions);
    completeWithResult(pluginSuccessResultWithMessageDictionary(returnDictionary()));
    return VNTEditionManagement::sharedEditionManager()->prepareCoverFolders(
        localEditionsToReturnArray_, false);
  }
  if (queryType_ & kQueryAllEditions) {
    localEditionsToReturnArray_ = std::move(localEditions);
    return askWebService();
  }
  if (queryType_ & kQueryRemoteEditions) return askWebService();
  // Left unanswered, the web application would wait for ever.
  completeWithResult(pluginFailureResultWithMessageDictionary(
      failureMessage("queryEditionInformation does not know the query type " +
                     std::to_string(static_cast<long long>(queryType_)) +
                     " (it needs one of the bits 1, 2 or 4).")));
}

void VNTQueryEditionInformationAsyncWIPCommand::askWebService() {
  getAvailableEditionsRequest_ = std::make_shared<VNTGetAvailableEditionsWebServiceRequest>();
  getAvailableEditionsRequest_->setDelegate(weak_from_this());
  getAvailableEditionsRequest_->start();
}

void VNTQueryEditionInformationAsyncWIPCommand::connectionDidFinishLoadingWithResponse(
    const std::shared_ptr<VNTWebServiceResponse>& response, VNTBaseWebServiceRequest&) {
  getAvailableEditionsRequest_.reset();
  if (response && response->message().code() != 0)
    return completeWithResult(pluginFailureResultWithMessageDictionary(
        failureMessage(response->message().codeDescription())));
  const json* list = editionList(response);
  if (list)
    for (auto& edition : editionsFromList(*list))
      if (!contains(localEditionsToReturnArray_, *edition))
        remoteEditionsToReturnArray_.push_back(std::move(edition));
  completeWithResult(pluginSuccessResultWithMessageDictionary(returnDictionary()));
  // Only a well-formed answer is an offer: one without an edition list
  // would sweep the cover folders of every edition not installed.
  std::vector<EditionPtr> listed = localEditionsToReturnArray_;
  listed.insert(listed.end(), remoteEditionsToReturnArray_.begin(),
                remoteEditionsToReturnArray_.end());
  VNTEditionManagement::sharedEditionManager()->prepareCoverFolders(listed, list != nullptr);
}

json VNTQueryEditionInformationAsyncWIPCommand::returnDictionary() const {
  std::vector<EditionPtr> editions = localEditionsToReturnArray_;
  editions.insert(editions.end(), remoteEditionsToReturnArray_.begin(),
                  remoteEditionsToReturnArray_.end());
  // Newest first; editions published together keep their order.
  std::stable_sort(editions.begin(), editions.end(), [](const EditionPtr& a, const EditionPtr& b) {
    return a->compareEditionsByInternalTimePublic(*b) > 0;
  });
  auto catalogue = VNTEditionManagement::sharedEditionManager();
  json list = json::array();
  for (const auto& edition : editions) {
    logf("%s", edition->title.value_or("(null)").c_str());
    json entry = edition->dictionaryForJSONRepresentation();
    entry["is_local"] = catalogue->editionIsInstalled(*edition) ? "TRUE" : "FALSE";
    entry["is_subscribed"] = "FALSE";
    list.push_back(std::move(entry));
  }
  return json{{"editions", std::move(list)}};
}

void VNTRefreshEditionInformationAsyncWIPCommand::start() {
  auto request = std::make_shared<VNTGetAvailableEditionsWebServiceRequest>();
  request->setDelegate(weak_from_this());
  request->start();
}

void VNTRefreshEditionInformationAsyncWIPCommand::connectionDidFinishLoadingWithResponse(
    const std::shared_ptr<VNTWebServiceResponse>& response, VNTBaseWebServiceRequest&) {
  if (response && response->message().code() != 0)
    return completeWithResult(pluginFailureResultWithMessageDictionary(
        failureMessage(response->message().codeDescription())));
  const json* list = editionList(response);
  // Taken as an empty offer, such an answer would delete every edition.
  if (!list)
    return completeWithResult(pluginFailureResultWithMessageDictionary(
        failureMessage("The web service's answer holds no edition list; nothing was deleted.")));
  const auto offered = offeredEditionIDs(*list);
  if (!offered)
    return completeWithResult(pluginFailureResultWithMessageDictionary(
        failureMessage("The web service's edition list names an edition without a readable "
                       "\"edition_id\"; nothing was deleted.")));
  auto catalogue = VNTEditionManagement::sharedEditionManager();
  const std::vector<EditionPtr> installed = catalogue->installedEditions();
  const auto downloads = VNTDownloadManager::sharedDownloadManager();
  for (const auto& edition : installed) {
    if (offered->count(edition->editionID) || catalogue->editionIsBundledEdition(*edition))
      continue;
    // An edition being installed is left to its install, as if the refresh
    // had come first: emptying its folder while the new one moves into
    // place would leave an edition registered with pages missing.
    if (downloads->downloadUnderWay(edition->editionID)) continue;
    Error error;
    if (!catalogue->deleteEditionWithID(edition->editionID, &error)) {
      logf(
          "Internal inconsistency in VNTRefreshEditionInformationAsyncWIPCommand: Failed to "
          "delete edition: %s",
          error.description.c_str());
      return completeWithResult(
          pluginFailureResultWithMessageDictionary(failureMessage(error.description)));
    }
  }
  completeWithResult(pluginSuccessResultWithMessageDictionary());
}

}  // namespace vantrel
