/*
 * Routes calls from the page to plug-ins, and starts the application. A service is registered as a
 * factory; its first command creates the plug-in, gives it the delegate and initialises it, and
 * later commands reuse the same instance. Failures to find a service or action are answered here,
 * other results by the plug-in.
 */
#include "platform/Container.h"

#include "platform/MainThread.h"

namespace vantrel::platform {

std::string_view statusName(CommandStatus status) {
  switch (status) {
    case CommandStatus::NoResult:
      return "NO_RESULT";
    case CommandStatus::Ok:
      return "OK";
    case CommandStatus::ClassNotFound:
      return "CLASS_NOT_FOUND";
    case CommandStatus::IllegalAccess:
      return "ILLEGAL_ACCESS";
    case CommandStatus::Instantiation:
      return "INSTANTIATION";
    case CommandStatus::MalformedUrl:
      return "MALFORMED_URL";
    case CommandStatus::IoException:
      return "IO_EXCEPTION";
    case CommandStatus::InvalidAction:
      return "INVALID_ACTION";
    case CommandStatus::JsonException:
      return "JSON_EXCEPTION";
    case CommandStatus::Error:
      return "ERROR";
  }
  // Reached only by a value that is no enumerator, such as one cast from an integer.
  return "ERROR";
}

std::string ViewController::startPageURL() const {
  const std::string folder = wwwFolderName_.empty() ? "www" : wwwFolderName_;
  const std::string page = startPage_.empty() ? "index.html" : startPage_;
  // A folder that already ends in a slash gets no second one; with nothing set the answer is
  // "www/index.html".
  if (!folder.empty() && folder.back() == '/') return folder + page;
  return folder + "/" + page;
}

void ViewController::registerPlugin(const std::string& service,
                                    std::function<std::shared_ptr<Plugin>()> factory) {
  // Registering a service again replaces its factory, but a plug-in already created stays in use.
  factories_[service] = std::move(factory);
}

std::shared_ptr<Plugin> ViewController::pluginForService(const std::string& service) {
  if (auto found = plugins_.find(service); found != plugins_.end()) return found->second;
  auto factory = factories_.find(service);
  if (factory == factories_.end()) return nullptr;
  auto plugin = factory->second();
  // A null plug-in is not stored, so the next call asks the factory again.
  if (!plugin) return nullptr;
  plugins_[service] = plugin;
  return plugin;
}

void ViewController::execute(const InvokedCommand& command,
                             const std::shared_ptr<CommandDelegate>& delegate) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  auto plugin = pluginForService(command.className);
  if (!plugin) {
    delegate->sendPluginResult({CommandStatus::ClassNotFound, command.className, false},
                               command.callbackId);
    return;
  }
  // A missing delegate marks the first command. It is set before pluginInitialize so that the hook
  // can already use it, and later commands keep that first delegate.
  if (!plugin->commandDelegate()) {
    plugin->setCommandDelegate(delegate);
    plugin->pluginInitialize();
  }
  if (!plugin->execute(command)) {
    delegate->sendPluginResult({CommandStatus::InvalidAction, command.methodName, false},
                               command.callbackId);
  }
}

int applicationMain(Application& application, std::unique_ptr<ApplicationDelegate> delegate) {
  // The main loop starts only after a successful launch; the delegate is owned here and so
  // outlives the loop.
  if (!delegate || !delegate->didFinishLaunching(application)) return 1;
  return application.run();
}

}  // namespace vantrel::platform
