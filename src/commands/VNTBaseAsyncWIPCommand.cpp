#include "commands/VNTBaseAsyncWIPCommand.h"

#include <cstring>
#include <string_view>

#include "common/PluginEnvelopes.h"
#include "platform/JsonText.h"
#include "platform/LogRedaction.h"
#include "platform/MainThread.h"

namespace vantrel {

using nlohmann::json;

namespace {

// Answers that the tracking command sends before its final one.
bool isIntermediate(const std::optional<std::string>& message) {
  // Most answers name neither key, and some are megabytes long: memmem
  // passes over them at memory speed, where std::string::find would stop at
  // every quotation mark, some 5 ms on the main loop for an offer of 50,000
  // editions.
  constexpr std::string_view kKeys = "\"tracking";
  if (!message || ::memmem(message->data(), message->size(), kKeys.data(), kKeys.size()) == nullptr)
    return false;
  const auto parsed = platform::parseJsonText(*message);
  if (!parsed || !parsed->is_object()) return false;
  return (parsed->contains("count") && parsed->contains("trackingDataList")) ||
         parsed->contains("trackingHash");
}

}  // namespace

// The activity begins at construction, not in start(), so it also covers the time before the work
// begins.
VNTBaseAsyncWIPCommand::VNTBaseAsyncWIPCommand(
    platform::InvokedCommand command, std::shared_ptr<platform::CommandDelegate> commandDelegate)
    : command_(std::move(command)),
      commandDelegate_(std::move(commandDelegate)),
      activity_(Context::current().beginActivity()) {}

void VNTBaseAsyncWIPCommand::start() {
  VANTREL_CHECK_ON_MAIN_THREAD();
  logf(
      "Internal inconsistency in VNTBaseAsyncWIPCommand: Subclasses must override |start| method "
      "of VNTAsyncCommand");
}

// The log text and the intermediate check are both taken before the send, because the result is
// moved into the command delegate and its message cannot be relied on afterwards.
void VNTBaseAsyncWIPCommand::completeWithResult(platform::PluginResult result) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  // Whole answers (a signed-in user's address among them) are for developers.
  const std::string logged = redactedMessage(result.message);
  const bool intermediate = isIntermediate(result.message);
  commandDelegate_->sendPluginResult(std::move(result), command_.callbackId);
  logDebugf("%s", logged.c_str());
  if (intermediate) return;
  completeWithoutResult();
}

void VNTBaseAsyncWIPCommand::completeWithoutResult() {
  // The notice always comes on a later turn, and finds nothing to do when
  // the command has been released in between.
  std::weak_ptr<VNTBaseAsyncWIPCommand> weak = weak_from_this();
  mainQueue().post([weak] {
    // Holding a shared_ptr for the whole task keeps the command alive even if the delegate drops
    // its own reference during the notice.
    auto self = weak.lock();
    if (!self) return;
    self->activity_ = ActivityToken();
    if (auto delegate = self->delegate()) delegate->asyncWIPCommandDidComplete(*self);
  });
}

// A fallback for subclasses without their own handler: it still answers with a failure, so the web
// application is not left waiting and the command ends.
void VNTBaseAsyncWIPCommand::connectionDidFinishLoadingWithResponse(
    const std::shared_ptr<VNTWebServiceResponse>&, VNTBaseWebServiceRequest&) {
  logf(
      "Internal inconsistency in VNTBaseAsyncWIPCommand: Subclasses must override "
      "connectionDidFinishLoadingWithResponse.");
  completeWithResult(pluginFailureResultWithMessageDictionary(
      json{{"message", "The command cannot handle the answer."}}));
}

void VNTBaseAsyncWIPCommand::connectionDidFailAfterRetryingWithError(const Error& error,
                                                                     VNTBaseWebServiceRequest&) {
  completeWithResult(
      pluginFailureResultWithMessageDictionary(json{{"message", error.description}}));
}

// Differs from the plain failure above only in its envelope, which also carries the local
// editions.
void VNTBaseAsyncWIPCommand::connectionDidFailAfterRetryingSendLocalEditionsWithError(
    const Error& error, VNTBaseWebServiceRequest&) {
  completeWithResult(pluginFailureResultWithLocalEditionsAndMessageDictionary(
      json{{"message", error.description}}));
}

}  // namespace vantrel
