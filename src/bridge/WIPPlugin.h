#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/VNTBaseAsyncWIPCommand.h"
#include "platform/Container.h"
#include "platform/Export.h"

namespace vantrel {

// Posted (without an object) whenever the chosen server is set, changed or
// not: what edition pages may request follows it.
inline constexpr const char* kWebserviceURLDidChangeNotification =
    "VantrelWebserviceURLDidChangeNotification";

// The one plug-in the web application calls: 25 commands by action name.
// Every answer is a result with the OK status whose message is a JSON
// envelope (see commands/PluginEnvelopes.h). A page may call only what
// PageAccess allows it; any other call is answered with a failure envelope
// naming the command, and logged.
// Commands that need the web service run as asynchronous commands, kept
// alive in asyncWIPCommands until they report completion. Main thread only.
class VANTREL_EXPORT WIPPlugin final : public platform::Plugin,
                                       public VNTAsyncWIPCommandDelegate,
                                       public std::enable_shared_from_this<WIPPlugin> {
 public:
  void pluginInitialize() override;
  bool execute(const platform::InvokedCommand& command) override;
  void asyncWIPCommandDidComplete(VNTBaseAsyncWIPCommand& command) override;

  // Every command's action name, sorted: what the client, its declarations
  // and the reference must each cover.
  static std::vector<std::string> commandNames();

  const std::vector<std::shared_ptr<VNTBaseAsyncWIPCommand>>& asyncWIPCommands() const {
    return asyncWIPCommands_;
  }

  // Sets both server variables from the "current_application_schema_v2"
  // preference.
  static void setWebserviceURLAndApplicationSchema();

  // The commands, by action name.
  void loginUser(const platform::InvokedCommand& command);
  void logoutUser(const platform::InvokedCommand& command);
  void verifyLogin(const platform::InvokedCommand& command);
  void getAccessToken(const platform::InvokedCommand& command);
  void queryEditionInformation(const platform::InvokedCommand& command);
  void refreshEditionInformation(const platform::InvokedCommand& command);
  void getApplicationMode(const platform::InvokedCommand& command);
  void getDefaultJS(const platform::InvokedCommand& command);
  void downloadEdition(const platform::InvokedCommand& command);
  void getDownloadInformation(const platform::InvokedCommand& command);
  void deleteEdition(const platform::InvokedCommand& command);
  void persistData(const platform::InvokedCommand& command);
  void retrievePersistedData(const platform::InvokedCommand& command);
  void deletePersistentData(const platform::InvokedCommand& command);
  void storeTrackingData(const platform::InvokedCommand& command);
  void sendStoredTrackingData(const platform::InvokedCommand& command);
  void getStoredTrackingData(const platform::InvokedCommand& command);
  void sendTrackingData(const platform::InvokedCommand& command);
  void getIconBadgeNumber(const platform::InvokedCommand& command);
  void cacheEditionImages(const platform::InvokedCommand& command);
  void getApplicationSchema(const platform::InvokedCommand& command);
  void setApplicationSchema(const platform::InvokedCommand& command);
  void setHorizontalScrollEnabled(const platform::InvokedCommand& command);
  void setNavigatorEnabled(const platform::InvokedCommand& command);
  void returnToDefaultEdition(const platform::InvokedCommand& command);

  // Registers an asynchronous command, as this plug-in's delegate, and
  // starts it. An unregistered command is kept alive by its own work alone.
  void startAsyncCommand(const std::shared_ptr<VNTBaseAsyncWIPCommand>& command,
                         bool registered = true);

 private:
  void send(platform::PluginResult result, const platform::InvokedCommand& command);
  void fail(const platform::InvokedCommand& command, const std::string& message);
  static void setCurrentServer(const std::string& schema, const std::string& url);
  void logCommand(const platform::InvokedCommand& command);

  std::vector<std::shared_ptr<VNTBaseAsyncWIPCommand>> asyncWIPCommands_;
};

}  // namespace vantrel
