#include "commands/VNTBaseAsyncWIPCommand.h"

#include "bridge/WIPPlugin.h"

namespace vantrel {

using nlohmann::json;

namespace {

bool isSecretKey(const std::string& key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("password") != std::string::npos || lower.find("token") != std::string::npos;
}

// Answers that the tracking command sends before its final one.
bool isIntermediate(const std::optional<std::string>& message) {
  if (!message) return false;
  try {
    const json parsed = json::parse(*message);
    if (!parsed.is_object()) return false;
    return (parsed.contains("count") && parsed.contains("trackingDataList")) ||
           parsed.contains("trackingHash");
  } catch (const json::parse_error&) {
    return false;
  }
}

}  // namespace

json redactedForLog(const json& value) {
  if (value.is_object()) {
    json copy = json::object();
    for (const auto& [key, member] : value.items())
      copy[key] = isSecretKey(key) ? json("<redacted>") : redactedForLog(member);
    return copy;
  }
  if (value.is_array()) {
    json copy = json::array();
    for (const auto& member : value) copy.push_back(redactedForLog(member));
    return copy;
  }
  return value;
}

std::string redactedMessage(const std::optional<std::string>& message) {
  if (!message) return "(null)";
  try {
    return redactedForLog(json::parse(*message)).dump();
  } catch (const json::parse_error&) {
    return *message;
  }
}

VNTBaseAsyncWIPCommand::VNTBaseAsyncWIPCommand(
    platform::InvokedCommand command, std::shared_ptr<platform::CommandDelegate> commandDelegate)
    : command_(std::move(command)),
      commandDelegate_(std::move(commandDelegate)),
      activity_(Context::current().beginActivity()) {}

void VNTBaseAsyncWIPCommand::start() {
  logf(
      "Internal inconsistency in VNTBaseAsyncWIPCommand: Subclasses must override |start| method "
      "of VNTAsyncCommand");
}

void VNTBaseAsyncWIPCommand::completeWithResult(const platform::PluginResult& result) {
  commandDelegate_->sendPluginResult(result, command_.callbackId);
  logf("%s", redactedMessage(result.message).c_str());
  if (isIntermediate(result.message)) return;
  completeWithoutResult();
}

void VNTBaseAsyncWIPCommand::completeWithoutResult() {
  // The notice always comes on a later turn, and finds nothing to do when
  // the command has been released in between.
  std::weak_ptr<VNTBaseAsyncWIPCommand> weak = weak_from_this();
  mainQueue().post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->activity_ = ActivityToken();
    if (auto delegate = self->delegate()) delegate->asyncWIPCommandDidComplete(*self);
  });
}

void VNTBaseAsyncWIPCommand::connectionDidFinishLoadingWithResponse(
    const std::shared_ptr<VNTWebServiceResponse>&, VNTBaseWebServiceRequest&) {
  logf(
      "Internal inconsistency in VNTBaseAsyncWIPCommand: Subclasses must override "
      "connectionDidFinishLoadingWithResponse.");
  completeWithResult(WIPPlugin::pluginFailureResultWithMessageDictionary(
      json{{"message", "The command cannot handle the answer."}}));
}

void VNTBaseAsyncWIPCommand::connectionDidFailAfterRetryingWithError(const Error& error,
                                                                     VNTBaseWebServiceRequest&) {
  completeWithResult(
      WIPPlugin::pluginFailureResultWithMessageDictionary(json{{"message", error.description}}));
}

void VNTBaseAsyncWIPCommand::connectionDidFailAfterRetryingSendLocalEditionsWithError(
    const Error& error, VNTBaseWebServiceRequest&) {
  completeWithResult(WIPPlugin::pluginFailureResultWithLocalEditionsAndMessageDictionary(
      json{{"message", error.description}}));
}

}  // namespace vantrel
