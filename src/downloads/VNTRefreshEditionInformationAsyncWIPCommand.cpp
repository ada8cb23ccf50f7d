#include "downloads/VNTRefreshEditionInformationAsyncWIPCommand.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "common/BridgeArguments.h"
#include "common/PluginEnvelopes.h"
#include "downloads/VNTDownloadManager.h"
#include "editions/VNTEditionManagement.h"
#include "platform/BackgroundQueue.h"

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

std::vector<EditionID> idsOf(const std::vector<EditionPtr>& editions) {
  std::vector<EditionID> ids;
  ids.reserve(editions.size());
  for (const auto& edition : editions) ids.push_back(edition->editionID);
  return ids;
}

// {"editions": the local and the offered editions, newest first, each
// marked}. Touches only what it is given, so it runs on any thread.
json editionsDictionary(const std::vector<EditionPtr>& local, const std::vector<EditionPtr>& remote,
                        const std::set<EditionID>& installed) {
  std::vector<EditionPtr> editions = local;
  editions.insert(editions.end(), remote.begin(), remote.end());
  // Newest first; editions published together keep their order.
  std::stable_sort(editions.begin(), editions.end(), [](const EditionPtr& a, const EditionPtr& b) {
    return a->compareEditionsByInternalTimePublic(*b) > 0;
  });
  json list = json::array();
  for (const auto& edition : editions) {
    logf("%s", edition->title.value_or("(null)").c_str());
    json entry = edition->dictionaryForJSONRepresentation();
    entry["is_local"] = installed.count(edition->editionID) ? "TRUE" : "FALSE";
    entry["is_subscribed"] = "FALSE";
    list.push_back(std::move(entry));
  }
  return json{{"editions", std::move(list)}};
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
    completeWithResult(pluginSuccessResultWithMessageDictionary(
        editionsDictionary(localEditionsToReturnArray_, {},
                           VNTEditionManagement::sharedEditionManager()->installedEditionIDs())));
    return VNTEditionManagement::sharedEditionManager()->prepareCoverFolders(
        idsOf(localEditionsToReturnArray_), false);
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
  struct Offer {
    platform::PluginResult result;
    std::vector<EditionID> listed;
    bool wellFormed = false;
  };
  // An offer may list tens of thousands of editions: reading, sorting and
  // writing them out would stall the main loop for seconds, so that happens
  // on the background queue, against the catalogue as it stands now. Their
  // records stay there too (freeing them alone takes tens of milliseconds):
  // the main loop gets the answer and the ids.
  std::function<Offer()> work =
      [response, local = localEditionsToReturnArray_,
       installed = VNTEditionManagement::sharedEditionManager()->installedEditionIDs()] {
        Offer offer;
        const json* list = editionList(response);
        offer.wellFormed = list != nullptr;
        std::vector<EditionPtr> remote;
        if (list)
          for (auto& edition : editionsFromList(*list))
            if (!contains(local, *edition)) remote.push_back(std::move(edition));
        offer.result =
            pluginSuccessResultWithMessageDictionary(editionsDictionary(local, remote, installed));
        offer.listed = idsOf(local);
        for (const auto& edition : remote) offer.listed.push_back(edition->editionID);
        return offer;
      };
  std::function<void(Offer)> done =
      [self = std::static_pointer_cast<VNTQueryEditionInformationAsyncWIPCommand>(
           shared_from_this())](Offer offer) {
        self->completeWithResult(std::move(offer.result));
        // Only a well-formed answer is an offer: one without an edition list
        // would sweep the cover folders of every edition not installed.
        VNTEditionManagement::sharedEditionManager()->prepareCoverFolders(std::move(offer.listed),
                                                                          offer.wellFormed);
      };
  if (const auto& queue = Context::current().platform().background)
    return platform::runInBackground<Offer>(*queue, std::move(work), std::move(done));
  done(work());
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
