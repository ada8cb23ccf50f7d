/*
 * Carries one call from the page through two waits, first for the web service's answer and then
 * for the download manager's report. start() checks the arguments and sends the request; the
 * response handler checks the address and the expected digest and signature before the manager is
 * involved. The command then stays registered as a delegate until its own edition completes or
 * fails, and each refusal on the way is answered through fail().
 */
#include "downloads/VNTDownloadEditionAsyncWIPCommand.h"

#include "common/BridgeArguments.h"
#include "common/PluginEnvelopes.h"
#include "editions/VNTEdition.h"
#include "platform/Context.h"
#include "webservice/VNTWebServiceRequests.h"

namespace vantrel {

using nlohmann::json;

void VNTDownloadEditionAsyncWIPCommand::fail(const std::string& message) {
  completeWithResult(pluginFailureResultWithMessageDictionary(json{{"message", message}}));
}

void VNTDownloadEditionAsyncWIPCommand::start() {
  const json* id = command().argument(0);
  const json* mode = command().argument(1);
  const auto editionID = id ? numericArgument(*id) : std::nullopt;
  // A missing mode is a null pointer and is refused; a JSON null is a value and passes.
  if (!editionID || !mode || !(mode->is_string() || mode->is_null()))
    return fail("downloadEdition needs an edition id (a number) and a mode (a string).");
  editionID_ = *editionID;
  // A null mode is the web application's way of passing none.
  mode_ = mode->is_string() ? mode->get<std::string>() : std::string("null");
  auto request = std::make_shared<VNTDownloadEditionWebServiceRequest>(editionID_, mode_);
  request->setDelegate(weak_from_this());
  request->start();
}

void VNTDownloadEditionAsyncWIPCommand::connectionDidFinishLoadingWithResponse(
    const std::shared_ptr<VNTWebServiceResponse>& response, VNTBaseWebServiceRequest&) {
  // A missing response passes this test and is refused below, where its null result is not an
  // object.
  if (response && response->message().code() != 0)
    return fail(response->message().codeDescription());
  const json result = response ? response->resultDictionary() : json();
  const auto url = result.is_object() ? result.find("edition_url") : result.end();
  if (!result.is_object() || url == result.end() || !url->is_string())
    return fail("The web service gave no package address for this edition.");
  std::string why;
  if (!Context::current().platform().urlLoader->isAllowed(url->get<std::string>(), &why))
    return fail("The web service's package address cannot be used: " + why + ".");
  const auto expected = packageExpectationFrom(result, &why);
  if (!expected)
    return fail("The web service's answer for this edition cannot be used: " + why + ".");
  auto manager = VNTDownloadManager::sharedDownloadManager();
  // Registered before the download starts, so that its end cannot be missed. If the edition is
  // already downloading, the manager starts nothing new, and this command is answered when that
  // download ends.
  manager->addDelegate(
      std::static_pointer_cast<VNTDownloadEditionAsyncWIPCommand>(shared_from_this()));
  manager->downloadEditionZip(url->get<std::string>(), editionID_, *expected);
}

void VNTDownloadEditionAsyncWIPCommand::downloadManagerDidCompleteDownloadOfEditionWithID(
    VNTDownloadManager& manager, EditionID editionID) {
  // The manager tells its delegates about every edition, so reports on others are ignored.
  if (editionID != editionID_) return;
  completeWithResult(pluginSuccessResultWithMessageDictionary());
  // The manager walks a copy of its delegate list while reporting, so leaving the list here
  // neither disturbs that loop nor destroys this command during the call.
  manager.removeDelegate(*this);
}

void VNTDownloadEditionAsyncWIPCommand::downloadManagerDidFailDownloadOfEditionWithID(
    VNTDownloadManager& manager, EditionID editionID, const Error& error) {
  if (editionID != editionID_) return;
  fail(error.description);
  manager.removeDelegate(*this);
}

}  // namespace vantrel
