/*
 * Routes a page's call by its method name: execute() finds the handler in commandTable(), logs the
 * call and asks PageAccess, then runs the handler or answers with a refusal. A handler answers
 * through send() and fail(), or passes the call to an asynchronous command by way of
 * startAsyncCommand(), which by default holds it in asyncWIPCommands_ until
 * asyncWIPCommandDidComplete() drops it. The chosen server is kept in WIPVariableStore, where
 * setCurrentServer() writes the schema and URL together and then notifies observers.
 */
#include "bridge/WIPPlugin.h"

#include <algorithm>
#include <unordered_map>

#include "bridge/PageAccess.h"
#include "bridge/ServerConfiguration.h"
#include "bridge/WIPVariableStore.h"
#include "commands/PersistedDataKeys.h"
#include "commands/VNTAuthenticationManager.h"
#include "commands/VNTUserAuthenticationCommands.h"
#include "common/AppPreferences.h"
#include "common/BridgeArguments.h"
#include "common/PackagedSettings.h"
#include "common/PluginEnvelopes.h"
#include "downloads/VNTDownloadEditionAsyncWIPCommand.h"
#include "downloads/VNTDownloadManager.h"
#include "downloads/VNTRefreshEditionInformationAsyncWIPCommand.h"
#include "editions/VNTEditionManagement.h"
#include "platform/Context.h"
#include "platform/JsonText.h"
#include "platform/LogRedaction.h"
#include "platform/MainThread.h"
#include "tracking/TrackingStore.h"
#include "tracking/VNTStoreTrackingDataAsyncWIPCommand.h"

namespace vantrel {

using nlohmann::json;
using platform::InvokedCommand;
using platform::PluginResult;

namespace {

using Handler = void (WIPPlugin::*)(const InvokedCommand&);

// Both execute() and commandNames() read this table, so a handler without an entry here can't be
// reached by name. It is built on the first call and has no useful order, which is why
// commandNames() sorts.
const std::unordered_map<std::string, Handler>& commandTable() {
  static const std::unordered_map<std::string, Handler> table = {
      {"loginUser", &WIPPlugin::loginUser},
      {"logoutUser", &WIPPlugin::logoutUser},
      {"verifyLogin", &WIPPlugin::verifyLogin},
      {"getAccessToken", &WIPPlugin::getAccessToken},
      {"queryEditionInformation", &WIPPlugin::queryEditionInformation},
      {"refreshEditionInformation", &WIPPlugin::refreshEditionInformation},
      {"getApplicationMode", &WIPPlugin::getApplicationMode},
      {"getDefaultJS", &WIPPlugin::getDefaultJS},
      {"downloadEdition", &WIPPlugin::downloadEdition},
      {"getDownloadInformation", &WIPPlugin::getDownloadInformation},
      {"deleteEdition", &WIPPlugin::deleteEdition},
      {"persistData", &WIPPlugin::persistData},
      {"retrievePersistedData", &WIPPlugin::retrievePersistedData},
      {"deletePersistentData", &WIPPlugin::deletePersistentData},
      {"storeTrackingData", &WIPPlugin::storeTrackingData},
      {"sendStoredTrackingData", &WIPPlugin::sendStoredTrackingData},
      {"getStoredTrackingData", &WIPPlugin::getStoredTrackingData},
      {"sendTrackingData", &WIPPlugin::sendTrackingData},
      {"getIconBadgeNumber", &WIPPlugin::getIconBadgeNumber},
      {"cacheEditionImages", &WIPPlugin::cacheEditionImages},
      {"getApplicationSchema", &WIPPlugin::getApplicationSchema},
      {"setApplicationSchema", &WIPPlugin::setApplicationSchema},
      {"setHorizontalScrollEnabled", &WIPPlugin::setHorizontalScrollEnabled},
      {"setNavigatorEnabled", &WIPPlugin::setNavigatorEnabled},
      {"returnToDefaultEdition", &WIPPlugin::returnToDefaultEdition},
  };
  return table;
}

// Strings are shown bare, without JSON quotes. Other values are dumped on one line, with invalid
// UTF-8 replaced, because the default handler would throw and a log line would then break the
// command.
std::string describeForLog(const json& argument) {
  const json shown = redactedForLog(argument);
  return shown.is_string() ? shown.get<std::string>()
                           : shown.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void WIPPlugin::pluginInitialize() {
  VANTREL_CHECK_ON_MAIN_THREAD();
  Plugin::pluginInitialize();
  // Drops the plug-in's hold on commands registered before this initialization; one with no other
  // owner is destroyed here.
  asyncWIPCommands_.clear();
  // The tracking store starts reading its file now, off the main thread, so
  // that the page's first tracking calls find it read.
  TrackingStore::sharedTrackingStore();
}

std::vector<std::string> WIPPlugin::commandNames() {
  std::vector<std::string> names;
  for (const auto& [name, handler] : commandTable()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// False means that no such command exists and that nothing was sent. A refused call returns true,
// since the page has already received its failure answer. Logging comes before the access check so
// that refused calls show up in the log too.
bool WIPPlugin::execute(const InvokedCommand& command) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  const auto& table = commandTable();
  const auto found = table.find(command.methodName);
  if (found == table.end()) return false;
  logCommand(command);
  if (!PageAccess::mayCall(command.pageURL, command.methodName)) {
    fail(command, PageAccess::refusal(command.pageURL, command.methodName));
    return true;
  }
  (this->*(found->second))(command);
  return true;
}

void WIPPlugin::logCommand(const InvokedCommand& command) {
  logf("Plugin command: %s", command.methodName.c_str());
  if (!command.arguments.is_array()) return;
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    // A password or a token never reaches the log; the other arguments
    // (an address, stored values) only a developer's.
    const bool secret = command.methodName == "loginUser" && i == 1;
    // The temporary string from describeForLog() lives until the end of this full expression, so
    // its c_str() stays valid during the call.
    logDebugf("%s", secret ? "<redacted>" : describeForLog(command.arguments[i]).c_str());
  }
}

// The callbackId ties the result to the page's call, so whoever answers later must have kept the
// command or a copy of it.
void WIPPlugin::send(PluginResult result, const InvokedCommand& command) {
  commandDelegate()->sendPluginResult(std::move(result), command.callbackId);
}

void WIPPlugin::fail(const InvokedCommand& command, const std::string& message) {
  send(pluginFailureResultWithMessageDictionary(json{{"message", message}}), command);
}

void WIPPlugin::startAsyncCommand(const std::shared_ptr<VNTBaseAsyncWIPCommand>& command,
                                  bool registered) {
  // Registration comes before start(): a command that completes inside start() must already have
  // its entry, or the completion would find nothing to erase and the entry added afterwards would
  // stay. The delegate is a weak pointer, so plug-in and command don't keep each other alive; it
  // is empty unless a shared_ptr owns the plug-in.
  if (registered) {
    asyncWIPCommands_.push_back(command);
    command->setDelegate(weak_from_this());
  }
  command->start();
}

// Finds the entry by address, and does nothing for a command that isn't registered. Erasing may
// release the last reference, so a caller that uses the command after this must hold one of its
// own.
void WIPPlugin::asyncWIPCommandDidComplete(VNTBaseAsyncWIPCommand& command) {
  std::erase_if(asyncWIPCommands_, [&](const auto& running) { return running.get() == &command; });
}

// Commands whose subsystem (downloads, tracking) is not built yet answer
// that they are not available.
void WIPPlugin::loginUser(const InvokedCommand& command) {
  // Nothing is answered here: the command object takes the call and the delegate it needs to
  // answer by itself. The other handlers that only call startAsyncCommand() work the same way.
  startAsyncCommand(std::make_shared<VNTLoginUserAsyncWIPCommand>(command, commandDelegate()));
}

void WIPPlugin::logoutUser(const InvokedCommand& command) {
  startAsyncCommand(std::make_shared<VNTLogoutUserAsyncWIPCommand>(command, commandDelegate()));
}

void WIPPlugin::verifyLogin(const InvokedCommand& command) {
  startAsyncCommand(
      std::make_shared<VNTValidateAuthenticationTokenAsyncWIPCommand>(command, commandDelegate()));
}

void WIPPlugin::queryEditionInformation(const InvokedCommand& command) {
  startAsyncCommand(
      std::make_shared<VNTQueryEditionInformationAsyncWIPCommand>(command, commandDelegate()));
}

void WIPPlugin::refreshEditionInformation(const InvokedCommand& command) {
  startAsyncCommand(
      std::make_shared<VNTRefreshEditionInformationAsyncWIPCommand>(command, commandDelegate()));
}

void WIPPlugin::downloadEdition(const InvokedCommand& command) {
  startAsyncCommand(
      std::make_shared<VNTDownloadEditionAsyncWIPCommand>(command, commandDelegate()));
}

// The value of sendFlag() becomes the `registered` argument: true keeps the command in
// asyncWIPCommands_ until it completes, false leaves it out of the list.
void WIPPlugin::storeTrackingData(const InvokedCommand& command) {
  // Without an upload the command answers once its record is stored and is
  // kept alive by that write alone.
  startAsyncCommand(
      std::make_shared<VNTStoreTrackingDataAsyncWIPCommand>(
          command, commandDelegate(), VNTStoreTrackingDataAsyncWIPCommand::Work::kStore),
      VNTStoreTrackingDataAsyncWIPCommand::sendFlag(command));
}

void WIPPlugin::sendStoredTrackingData(const InvokedCommand& command) {
  // Counts the registered commands still running, before this one is added.
  logf("Count  = %lu", static_cast<unsigned long>(asyncWIPCommands_.size()));
  startAsyncCommand(
      std::make_shared<VNTStoreTrackingDataAsyncWIPCommand>(command, commandDelegate()));
}

void WIPPlugin::sendTrackingData(const InvokedCommand& command) {
  startAsyncCommand(std::make_shared<VNTStoreTrackingDataAsyncWIPCommand>(
      command, commandDelegate(), VNTStoreTrackingDataAsyncWIPCommand::Work::kSend));
}

void WIPPlugin::getAccessToken(const InvokedCommand& command) {
  if (const auto token = VNTAuthenticationManager::returnPortalAuthToken()) {
    send(pluginSuccessResultWithMessageDictionary(json{{"token", *token}}), command);
  } else {
    fail(command, "token not found");
  }
}

void WIPPlugin::getDownloadInformation(const InvokedCommand& command) {
  send(pluginSuccessResultWithMessageDictionary(json{
           {"downloads",
            VNTDownloadManager::sharedDownloadManager()->arrayForDownloadsJSONRepresentation()}}),
       command);
}

void WIPPlugin::deleteEdition(const InvokedCommand& command) {
  // A missing argument and one that numericArgument() can't read both end as an empty id, so one
  // check covers the two cases.
  const json* argument = command.argument(0);
  const auto id = argument ? numericArgument(*argument) : std::nullopt;
  if (!id) return fail(command, "deleteEdition needs an edition id (a number or numeric text).");
  // Deleting while an install moves the new folder into place would leave
  // the registry and the disk telling different stories: the delete waits
  // for the install to end.
  std::weak_ptr<WIPPlugin> weak = weak_from_this();
  // The callback may run after this method has returned, so it takes copies of the command and the
  // id. The weak pointer lets the plug-in go away in the meantime; then nothing is deleted and no
  // answer is sent.
  VNTDownloadManager::sharedDownloadManager()->whenNotUnderWay(*id, [weak, command, id = *id] {
    auto self = weak.lock();
    if (!self) return;
    Error error;
    if (VNTEditionManagement::sharedEditionManager()->deleteEditionWithID(id, &error)) {
      self->send(pluginSuccessResultWithMessageDictionary(), command);
    } else {
      self->fail(command, "Failed to delete edition: " + error.description);
    }
  });
}

void WIPPlugin::persistData(const InvokedCommand& command) {
  const json* key = command.argument(0);
  const json* value = command.argument(1);
  const json* scope = command.argument(2);
  if (!key || !key->is_string()) return fail(command, "persistData needs a key (a string).");
  // A missing argument is a null pointer, whereas a JSON null is a present value; each gets its
  // own message.
  if (!value) return fail(command, "persistData needs a value to store.");
  if (value->is_null()) return fail(command, "persistData cannot store a null value.");
  std::optional<bool> global;
  // The condition tests whether strictFlag() gave a value, not what the value is. With false as
  // the third argument, `global` holds false and the call goes on; only an unreadable flag is
  // refused. Without the argument `global` stays empty, a third state that forCall() receives as
  // such.
  if (scope && !(global = strictFlag(*scope)))
    return fail(command, "persistData's third argument must be true (global) or false.");
  const std::string storedKey = PersistedDataKeys::forCall(key->get<std::string>(), global);
  // synchronize() runs only after setValue() has succeeded. If it then fails, the page is told of
  // a failure although setValue() had accepted the value.
  if (!preferences().setValue(storedKey, *value) || !preferences().synchronize())
    return fail(command, "The value could not be stored.");
  // Success is a bare OK result, without the message dictionary that retrievePersistedData sends.
  send(PluginResult::ok(), command);
}

void WIPPlugin::retrievePersistedData(const InvokedCommand& command) {
  const json* key = command.argument(0);
  const json* scope = command.argument(1);
  if (!key || !key->is_string())
    return fail(command, "retrievePersistedData needs a key (a string).");
  std::optional<bool> global;
  // As in persistData, this tests for a readable flag, so an explicit false passes.
  if (scope && !(global = strictFlag(*scope)))
    return fail(command, "retrievePersistedData's second argument must be true (global) or false.");
  // The key is built by the same forCall() as in persistData, so a value is found again only if
  // the page passes a key and scope that lead to the same stored key.
  const std::string storedKey = PersistedDataKeys::forCall(key->get<std::string>(), global);
  const auto value = preferences().value(storedKey);
  // A persisted value may hold a secret under any name (the web application
  // keeps its user's record here), so only its shape is logged.
  logf("Value = %s", value ? shapeForLog(*value).c_str() : "(null)");
  if (value) {
    send(pluginSuccessResultWithMessageDictionary(json{{"value_content", *value}}), command);
  } else {
    fail(command, "Value for key not found");
  }
}

// The scope comes first here, unlike in persistData and retrievePersistedData, where the key does.
// A non-empty list deletes the named keys; an empty one deletes every stored key that carries the
// scope's marker.
void WIPPlugin::deletePersistentData(const InvokedCommand& command) {
  const json* scope = command.argument(0);
  const json* keys = command.argument(1);
  if (!scope || !scope->is_string())
    return fail(command, "deletePersistentData needs a scope (a string).");
  if (!keys || !keys->is_array())
    return fail(command, "deletePersistentData needs a list of keys (an array, possibly empty).");
  // get_ref() below throws on a value that isn't a string, so all keys are checked before the
  // first is used. An empty list passes.
  if (!std::all_of(keys->begin(), keys->end(), [](const json& k) { return k.is_string(); }))
    return fail(command, "deletePersistentData's keys must all be strings.");
  // A reference into the command's own arguments, valid because the command outlives this call.
  const std::string& scopeText = scope->get_ref<const std::string&>();
  logf("Type: %s", scopeText.c_str());
  logf("Key: %s", keys->dump().c_str());

  // The keys are gathered first and removed in one call, so a call refused by the checks above has
  // deleted nothing.
  std::vector<std::string> doomed;
  if (!keys->empty()) {
    for (const auto& key : *keys)
      doomed.push_back(PersistedDataKeys::forDelete(scopeText, key.get_ref<const std::string&>()));
  } else {
    const std::string marker = PersistedDataKeys::markerForDelete(scopeText);
    // The marker may stand anywhere in a key, not just at its start: a marker "ab" would take both
    // "ab1" and "1ab".
    for (const auto& key : preferences().allKeys())
      if (key.find(marker) != std::string::npos) doomed.push_back(key);
  }
  if (!preferences().removeValues(doomed) || !preferences().synchronize())
    return fail(command, "The values could not be deleted.");
  send(PluginResult::ok(), command);
}

// Starting from an array rather than a plain json value makes an empty store answer with count 0
// and an empty list instead of null.
void WIPPlugin::getStoredTrackingData(const InvokedCommand& command) {
  // What the store file holds, without reading it once the store has.
  json hashes = json::array();
  for (auto& hash : TrackingStore::sharedTrackingStore()->storedHashes())
    hashes.push_back(std::move(hash));
  send(pluginSuccessResultWithMessageDictionary(
           json{{"count", hashes.size()}, {"trackingDataList", hashes}}),
       command);
}

// The number travels as text: a badge of 3 is answered as "3".
void WIPPlugin::getIconBadgeNumber(const InvokedCommand& command) {
  send(pluginSuccessResultWithMessageDictionary(
           json{{"number", std::to_string(device().applicationIconBadgeNumber())}}),
       command);
}

void WIPPlugin::cacheEditionImages(const InvokedCommand& command) {
  send(pluginSuccessResultWithMessageDictionary(), command);
}

void WIPPlugin::setHorizontalScrollEnabled(const InvokedCommand& command) {
  send(pluginSuccessResultWithMessageDictionary(), command);
}

void WIPPlugin::setNavigatorEnabled(const InvokedCommand& command) {
  send(pluginSuccessResultWithMessageDictionary(), command);
}

// The comparison is exact once double quotes are removed: a preference holding STAGING, with or
// without quotes, selects the staging server. Anything else, such as an absent preference or
// lower-case "staging", selects LOCAL.
void WIPPlugin::setWebserviceURLAndApplicationSchema() {
  std::string name = preferences().string(kApplicationSchemaPreference).value_or("");
  std::erase(name, '"');
  std::string schema = "LOCAL";
  std::string url = ServerConfiguration::localServerURL();
  if (name == "STAGING") {
    schema = name;
    url = ServerConfiguration::stagingServerURL();
  } else if (name == "RELEASE") {
    schema = name;
    url = ServerConfiguration::releaseServerURL();
  }
  setCurrentServer(schema, url);
}

// Both variables are written before the notification is posted, so an observer that reads them
// sees a schema and URL that belong together. It is posted even when neither value changed.
void WIPPlugin::setCurrentServer(const std::string& schema, const std::string& url) {
  auto store = WIPVariableStore::sharedVariableStore();
  store->setVariableValue(schema, kCurrentApplicationSchemaVariable);
  store->setVariableValue(url, kCurrentWebserviceURLVariable);
  notifications().post({kWebserviceURLDidChangeNotification, {}});
}

void WIPPlugin::getApplicationSchema(const InvokedCommand& command) {
  // Recomputes both variables from the preference before reading them, so this query also writes
  // the store and posts the server notification.
  setWebserviceURLAndApplicationSchema();
  auto store = WIPVariableStore::sharedVariableStore();
  send(pluginSuccessResultWithMessageDictionary(json{
           {"schema", store->variableValueForKey(kCurrentApplicationSchemaVariable).value_or("")},
           {"ws_url", store->variableValueForKey(kCurrentWebserviceURLVariable).value_or("")}}),
       command);
}

void WIPPlugin::setApplicationSchema(const InvokedCommand& command) {
  const json* schema = command.argument(0);
  const json* url = command.argument(1);
  if (!schema || !schema->is_string())
    return fail(command, "setApplicationSchema needs a schema name (a string).");
  if (!url || !url->is_string())
    return fail(command, "setApplicationSchema needs a server base URL (a string).");
  std::string why;
  const auto base = ServerConfiguration::serverOrigin(url->get<std::string>(), &why);
  if (!base) return fail(command, why);
  setCurrentServer(schema->get<std::string>(), *base);
  send(pluginSuccessResultWithMessageDictionary(), command);
}

void WIPPlugin::getApplicationMode(const InvokedCommand& command) {
  std::string failure;
  const auto settings = PackagedSettings::read(&failure);
  if (!settings) return fail(command, "Error parsing default.js bundled file: " + failure);
  // Settings that aren't an object take the same failure as a missing key; the test below checks
  // for an object first, so `mode` is compared only when it came from find().
  const auto mode = settings->is_object() ? settings->find("application_mode") : settings->end();
  if (!settings->is_object() || mode == settings->end())
    return fail(command, "The key application_mode doesn't exists");
  // With this check a successful answer always carries text; a number or a boolean is refused
  // rather than converted.
  if (!mode->is_string())
    return fail(command, "The type of value application_mode is not a string");
  send(pluginSuccessResultWithMessageDictionary(json{{"mode", *mode}}), command);
}

void WIPPlugin::getDefaultJS(const InvokedCommand& command) {
  std::string failure;
  // Unlike getApplicationMode, this puts no condition on the shape of the settings: whatever JSON
  // was read is passed on whole.
  const auto settings = PackagedSettings::read(&failure);
  if (!settings) return fail(command, "Error parsing default.js bundled file: " + failure);
  send(pluginSuccessResultWithMessageDictionary(json{{"result", *settings}}), command);
}

void WIPPlugin::returnToDefaultEdition(const InvokedCommand& command) {
  // Unlike in the two handlers above, a failed read isn't reported here; legacyFlag() gets the
  // result of read() either way.
  const bool legacy = PackagedSettings::legacyFlag(PackagedSettings::read());
  const auto app = preferences().value(kDefaultAppPreference);
  const auto page = preferences().value(kLaunchPagePreference);
  // Without both there is no default to return to, and a record made of
  // half of it would mislead the token lookup.
  if (!app || !page) return fail(command, "No default edition is set.");
  // The record is stored before the page hears of success. Both values go into the record and the
  // answer with the JSON type they have in the preferences.
  if (!storeCurrentAppRecord(*app, *page, legacy, CurrentAppRecordForm::returnToDefault))
    return fail(command, "The default edition could not be stored.");
  send(pluginSuccessResultWithMessageDictionary(
           json{{"editionID", *app}, {"startPageID", *page}, {"legacy", legacy}}),
       command);
}

}  // namespace vantrel
