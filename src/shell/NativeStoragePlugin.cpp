/*
 * Answers the page's storage calls from the shared preferences store. Each call passes the page
 * access check first, then goes to one helper by action name, and the helper's result is sent back
 * under the call's callback id. Helpers report bad arguments and failed writes as error results,
 * so those calls still count as handled.
 */
#include "shell/NativeStoragePlugin.h"

#include <algorithm>

#include "bridge/PageAccess.h"
#include "platform/Context.h"

namespace vantrel {

namespace {

using nlohmann::json;
using platform::CommandStatus;
using platform::PluginResult;

PluginResult failure(std::string message) {
  return {CommandStatus::Error, std::move(message), false};
}

// The type is lost in the message: the string "5" and the number 5 both travel as 5. Invalid UTF-8
// in other values is replaced instead of throwing.
std::string messageFor(const json& value) {
  return value.is_string() ? value.get<std::string>()
                           : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The key argument, or nothing when it is missing or not a usable key.
const std::string* keyArgument(const platform::InvokedCommand& command) {
  const json* key = command.argument(0);
  if (key == nullptr || !key->is_string() || key->get_ref<const std::string&>().empty())
    return nullptr;
  // Points into the command's own arguments, so it must not be kept after the command is gone.
  return &key->get_ref<const std::string&>();
}

PluginResult store(const platform::InvokedCommand& command, bool stringsOnly) {
  const std::string* key = keyArgument(command);
  if (key == nullptr) return failure("The key must be a non-empty string.");
  const json* value = command.argument(1);
  // Null is refused both as a missing argument and as a JSON null, so that storing never stands in
  // for removal.
  if (value == nullptr || value->is_null())
    return failure("A value is needed; use remove to delete an item.");
  if (stringsOnly && !value->is_string()) return failure("The value must be a string.");
  // Stored as JSON and not as the message text, so the number 5 stays a number in the store.
  if (!preferences().setValue(*key, *value)) return failure("The item could not be stored.");
  return PluginResult::ok(messageFor(*value));
}

PluginResult fetch(const platform::InvokedCommand& command) {
  const std::string* key = keyArgument(command);
  if (key == nullptr) return failure("The key must be a non-empty string.");
  const auto value = preferences().value(*key);
  if (!value) return failure(NativeStoragePlugin::kNotFound);
  return PluginResult::ok(messageFor(*value));
}

PluginResult remove(const platform::InvokedCommand& command) {
  const std::string* key = keyArgument(command);
  if (key == nullptr) return failure("The key must be a non-empty string.");
  if (!preferences().removeValue(*key)) return failure("The item could not be removed.");
  return PluginResult::ok();
}

PluginResult keys() {
  auto all = preferences().allKeys();
  // Sorted so that the answer does not depend on the order in which the store lists its keys.
  std::sort(all.begin(), all.end());
  return PluginResult::ok(json(all).dump());
}

}  // namespace

bool NativeStoragePlugin::execute(const platform::InvokedCommand& command) {
  const std::string& action = command.methodName;
  PluginResult result;
  // The store holds what the shell itself reads (the chosen server,
  // "local_apps", the launch page): an edition page that could write it
  // could send the reader's sign-in elsewhere.
  if (const std::string name = "NativeStorage." + action;
      !PageAccess::mayCall(command.pageURL, name)) {
    // The check precedes the action names, so a refused page gets this error even for an action
    // that does not exist.
    result = failure(PageAccess::refusal(command.pageURL, name));
  } else if (action == "setItem") {
    result = store(command, false);
  } else if (action == "putString") {
    result = store(command, true);
  } else if (action == "getItem" || action == "getString") {
    result = fetch(command);
  } else if (action == "remove") {
    result = remove(command);
  } else if (action == "keys") {
    result = keys();
  } else {
    // No result is sent for an unknown action; the false return is the only sign of it.
    return false;
  }
  commandDelegate()->sendPluginResult(result, command.callbackId);
  return true;
}

}  // namespace vantrel
