#include "support/BridgeHarness.h"

#include "platform/Context.h"

namespace vantrel::testing {

BridgeHarness::BridgeHarness() : plugin(std::make_shared<WIPPlugin>()) {
  plugin->setCommandDelegate(delegate);
  plugin->pluginInitialize();
}

BridgeHarness::Answer BridgeHarness::call(const std::string& action, nlohmann::json args) {
  platform::InvokedCommand command;
  command.callbackId = "cb" + std::to_string(nextId_++);
  command.className = "WIPPlugin";
  command.methodName = action;
  command.arguments = std::move(args);
  const std::size_t before = delegate->sent.size();
  if (!plugin->execute(command)) return {};
  // A command that needs the web service answers on a later turn; once it
  // has, it is let go on the turn after.
  const auto answered = [&] {
    for (std::size_t i = before; i < delegate->sent.size(); ++i)
      if (delegate->sent[i].callbackId == command.callbackId) return true;
    return false;
  };
  auto& loop = *Context::current().platform().mainLoop;
  loop.runUntil([&] { return answered() && plugin->asyncWIPCommands().empty(); },
                std::chrono::seconds(10));
  Answer answer;
  for (std::size_t i = before; i < delegate->sent.size(); ++i) {
    if (delegate->sent[i].callbackId != command.callbackId) continue;
    if (answer.count++ == 0) answer.result = delegate->sent[i].result;
  }
  if (answer.count > 0 && answer.result.message) {
    try {
      answer.envelope = nlohmann::json::parse(*answer.result.message);
    } catch (const nlohmann::json::parse_error&) {
      answer.envelope = *answer.result.message;
    }
  }
  return answer;
}

}  // namespace vantrel::testing
