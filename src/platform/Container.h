#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"

namespace vantrel::platform {

// The web-view container: the window, the web view, page loading and the
// JavaScript-to-native plug-in bridge. The shell configures it and plugs
// into it; each host (window, headless) provides the parts that touch a
// real view.

enum class CommandStatus {
  NoResult,
  Ok,
  ClassNotFound,
  IllegalAccess,
  Instantiation,
  MalformedUrl,
  IoException,
  InvalidAction,
  JsonException,
  Error,
};

// The name a status travels under to the page ("OK", "INVALID_ACTION", ...).
VANTREL_EXPORT std::string_view statusName(CommandStatus status);

// One answer for a callback id: a status and an optional string message.
struct PluginResult {
  CommandStatus status = CommandStatus::Ok;
  std::optional<std::string> message;
  bool keepCallback = false;

  static PluginResult ok() { return {CommandStatus::Ok, std::nullopt, false}; }
  static PluginResult ok(std::string message) {
    return {CommandStatus::Ok, std::move(message), false};
  }
};

// One call from the page: service, action, arguments and the callback id.
struct InvokedCommand {
  std::string callbackId;
  std::string className;   // the service name, e.g. "WIPPlugin"
  std::string methodName;  // the action name, e.g. "getAccessToken"
  nlohmann::json arguments = nlohmann::json::array();
  // The address of the document that sent the call, as the container knows
  // it, never as the message tells; plug-ins decide by it what a page may
  // do. Empty only for a call that no page made (the shell's own), which a
  // container that takes calls from pages never leaves it.
  std::string pageURL;

  // The argument at `index`, or nothing when the call has fewer.
  const nlohmann::json* argument(std::size_t index) const {
    if (!arguments.is_array() || index >= arguments.size()) return nullptr;
    return &arguments[index];
  }
};

// Sends results back to the page. Main thread only.
class CommandDelegate {
 public:
  virtual ~CommandDelegate() = default;

  // Delivers `result` for `callbackId`. The page receives the first result
  // sent for an id (and later ones only while keepCallback was set). Taken
  // by value: a message may be megabytes long, and is moved, not copied.
  virtual void sendPluginResult(PluginResult result, const std::string& callbackId) = 0;
};

// Base of the container's plug-ins. The container creates each plug-in
// once, gives it the command delegate, then calls pluginInitialize.
class Plugin {
 public:
  virtual ~Plugin() = default;

  // The initialisation hook, run once before any command.
  virtual void pluginInitialize() {}

  // Runs the action named by the command; answers false when the plug-in has
  // no such action (the container then answers INVALID_ACTION).
  virtual bool execute(const InvokedCommand& command) = 0;

  const std::shared_ptr<CommandDelegate>& commandDelegate() const { return commandDelegate_; }
  void setCommandDelegate(std::shared_ptr<CommandDelegate> delegate) {
    commandDelegate_ = std::move(delegate);
  }

 private:
  std::shared_ptr<CommandDelegate> commandDelegate_;
};

// The page's web view. Main thread only.
class WebView {
 public:
  virtual ~WebView() = default;

  // The absolute URL text of the page currently shown ("" before any load).
  virtual std::string currentURL() const = 0;

  // Runs `script` in the current page, asynchronously; results and errors
  // are ignored.
  virtual void evaluateJavaScript(const std::string& script) = 0;

  // The http and https origins ("scheme://host[:port]") that pages of
  // editions (PageKind in editions/EditionFolders.h) may request from now
  // on: their requests to any other origin are cancelled before they leave.
  // The app's own pages are not limited. A view whose pages make no
  // requests of their own ignores it.
  virtual void setEditionPageOrigins(const std::vector<std::string>& origins) { (void)origins; }
};

// Posted on the main thread after each page load, reloads included, with
// the WebView (std::shared_ptr<WebView>) as its object.
inline constexpr const char* kPageDidLoadNotification = "VantrelPageDidLoadNotification";

// The container's main view controller: where the pages come from, the web
// view once it exists, and the plug-ins that answer the page's calls.
class VANTREL_EXPORT ViewController {
 public:
  virtual ~ViewController() = default;

  // Called once the container has created the web view and started loading
  // the start page.
  virtual void viewDidLoad() {}

  // The web-content folder as the absolute text of its file URL, and the
  // start page inside it.
  const std::string& wwwFolderName() const { return wwwFolderName_; }
  void setWwwFolderName(std::string folderUrl) { wwwFolderName_ = std::move(folderUrl); }
  const std::string& startPage() const { return startPage_; }
  void setStartPage(std::string page) { startPage_ = std::move(page); }

  // The folder that the app's own files of the web-content folder were
  // copied from: a page of the web-content folder that it does not hold is
  // not the app's (PageKind in editions/EditionFolders.h). Empty until set.
  const std::filesystem::path& coreFilesFolder() const { return coreFilesFolder_; }
  void setCoreFilesFolder(std::filesystem::path folder) { coreFilesFolder_ = std::move(folder); }

  // Folder URL, a slash and the start page; the container's defaults fill in
  // only what the controller left unset.
  std::string startPageURL() const;

  const std::shared_ptr<WebView>& webView() const { return webView_; }
  void setWebView(std::shared_ptr<WebView> view) { webView_ = std::move(view); }

  // Makes `service` answerable: the plug-in is created on its first call.
  void registerPlugin(const std::string& service, std::function<std::shared_ptr<Plugin>()> factory);

  // The plug-in serving `service`, created and initialised on first use, or
  // null when no such service is registered.
  std::shared_ptr<Plugin> pluginForService(const std::string& service);

  // Routes one call from the page to its plug-in, answering CLASS_NOT_FOUND
  // or INVALID_ACTION itself when there is no such service or action.
  void execute(const InvokedCommand& command, const std::shared_ptr<CommandDelegate>& delegate);

 private:
  std::string wwwFolderName_;
  std::string startPage_;
  std::filesystem::path coreFilesFolder_;
  std::shared_ptr<WebView> webView_;
  std::map<std::string, std::function<std::shared_ptr<Plugin>()>> factories_;
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;
};

// What a host offers the application delegate: a window for its controller
// and the main loop.
class Application {
 public:
  virtual ~Application() = default;

  // Creates the window with `controller` as its root, creates the web view,
  // starts loading the start page, calls viewDidLoad, and shows the window.
  // Answers false when no window can be made.
  virtual bool presentRootViewController(const std::shared_ptr<ViewController>& controller) = 0;

  // Runs the main loop until the application ends; answers the exit status.
  virtual int run() = 0;
};

// The container's application-delegate base.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;

  // Creates the window with the assigned view controller as its root and
  // shows it; answers true when it did.
  virtual bool didFinishLaunching(Application& application) {
    return viewController_ && application.presentRootViewController(viewController_);
  }

  const std::shared_ptr<ViewController>& viewController() const { return viewController_; }
  void setViewController(std::shared_ptr<ViewController> controller) {
    viewController_ = std::move(controller);
  }

 private:
  std::shared_ptr<ViewController> viewController_;
};

// The process entry of every host: make the delegate, let it finish
// launching, then run the main loop. Answers the loop's exit status, or 1
// when launching failed.
VANTREL_EXPORT int applicationMain(Application& application,
                                   std::unique_ptr<ApplicationDelegate> delegate);

}  // namespace vantrel::platform
