#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/Container.h"
#include "platform/linux/base/LinuxPlatform.h"
#include "platform/linux/window/WindowShortcuts.h"
#include "platform/linux/window/WindowState.h"

namespace vantrel::platform {

struct WebKitApplicationOptions {
  // The bridge's global object and ready event (see ContainerSettings).
  std::string bridgeObjectName = "cordova";
  std::string readyEventName = "deviceready";
  // The window's title while the page has none of its own.
  std::string title = "Vantrel";
  // The desktop application id (see desktopApplicationId): the program's
  // name and WM class. Empty: GTK's defaults.
  std::string applicationId;
  // The window's icon, an SVG or PNG file. None: the desktop's default.
  std::optional<std::filesystem::path> iconFile;
  // Where the window keeps its size, position, maximised state and zoom
  // level between launches. None: it keeps nothing and opens at windowSize.
  std::optional<std::filesystem::path> stateFile;
  // Opens an address the app does not show itself: http and https outside
  // the data directory, and other schemes such as mailto:. Default:
  // openWithDefaultHandler (the user's browser and handlers).
  std::function<bool(const std::string& uri, std::string* why)> openExternally;
  // The window's size in pixels.
  Size windowSize{1024, 768};
  // Where the web view keeps cookies, local storage and caches; nothing
  // keeps them in memory only.
  std::optional<std::filesystem::path> websiteDataDirectory;
  // The web inspector; by default on in developer mode or when
  // VANTREL_WEB_INSPECTOR=1. With it, F12 and Ctrl+Shift+I show it and F5
  // and Ctrl+R reload the page.
  std::optional<bool> developerExtras;
  // Developer mode: the page's console messages reach the log too (its
  // uncaught errors always do), and the inspector is on.
  bool developerMode = false;
  // When set, run() does not wait for the window to close: once the start
  // page has loaded and settled it writes a PNG snapshot here and returns.
  std::optional<std::filesystem::path> screenshot;
  // Bounds for that wait: for the load and the ready event, then for the
  // page's own calls to come to rest.
  std::chrono::milliseconds loadTimeout{30000};
  std::chrono::milliseconds settleTimeout{5000};
};

// The web view as the shell sees it, plus what tests and benchmarks need.
class WebKitPageView : public WebView {
 public:
  // The JSON value of `script`'s completion, or the error's description.
  using ResultHandler =
      std::function<void(std::optional<nlohmann::json> value, const std::string& error)>;

  // Runs `script` in the page and hands its completion value (as JSON;
  // undefined becomes null) to `done` on the main thread.
  virtual void evaluateJavaScriptForResult(const std::string& script, ResultHandler done) = 0;

  // Starts loading `url`.
  virtual void load(const std::string& url) = 0;
};

// The container of the window host: a GTK window with a WebKitGTK web view
// whose pages of the data directory reach the controller's plug-ins
// through the bridge object. Main thread only; the main loop is the GLib
// default context, the one GLibMainLoop runs.
//
// Safety: the bridge script is injected only into the top frame of pages
// under the controller's folder; a script message counts only when it
// carries the web view's secret token, when the web view's current page is
// a file inside that folder, and when its callback id is one the script
// made. Answers go only to ids issued for the current document: a final
// answer as the reply to the call's own message, which reaches no other
// document; a result that keeps the callback as a script that reaches only
// a page still inside the folder. Answers and evaluated scripts reach the
// page in the order they were sent.
class WebKitApplication final : public Application {
 public:
  WebKitApplication(LinuxPlatform& platform, WebKitApplicationOptions options);
  ~WebKitApplication() override;
  WebKitApplication(const WebKitApplication&) = delete;
  WebKitApplication& operator=(const WebKitApplication&) = delete;

  // Connects to the display; false when there is none. Called by
  // presentRootViewController; harmless to repeat.
  static bool initializeToolkit();

  bool presentRootViewController(const std::shared_ptr<ViewController>& controller) override;

  // Without a screenshot: runs the main loop until the window is closed
  // (0). With one: see WebKitApplicationOptions::screenshot (0 when it was
  // written, 1 when not).
  int run() override;

  // Writes what the web view shows as a PNG file; runs the main loop until
  // the snapshot is done. False when there is no page or it cannot be
  // written.
  bool snapshotToPNG(const std::filesystem::path& path);

  // Closes the window: run() returns.
  void close();

  // Does what a shortcut does; false when there is no window.
  bool perform(WindowAction action);

  // For tests: delivers a key press or a vertical scroll step (up or down)
  // with `modifiers` (GDK's mask bits) to the window as the display would,
  // through the toolkit's event dispatch. False when there is no window.
  bool sendKeyPress(unsigned keyval, unsigned modifiers);
  bool sendScroll(bool up, unsigned modifiers);

  // The window as it is now: its title, its frame (position and size), whether it is maximised, and
  // the page's zoom level.
  std::string windowTitle() const;
  PixelRect windowFrame() const;
  bool isMaximized() const;
  double zoomLevel() const;
  // Resizes, moves or maximises the window as its user could.
  void resizeWindow(int width, int height);
  void moveWindow(int x, int y);
  void maximizeWindow();

  std::shared_ptr<WebKitPageView> pageView() const;

  // Completed loads (WEBKIT_LOAD_FINISHED) and ready events fired since the
  // window was made.
  int finishedLoads() const;
  int readyEvents() const;
  // Bridge calls handed to the controller and not yet finally answered.
  std::size_t callsInFlight() const;

  // Makes `window.webkit.messageHandlers[name].postMessage(value)` reach
  // `handler` with the value as JSON text, from any page, bypassing the
  // bridge's checks. For tests and benchmarks only; may be called before
  // the window exists.
  void addScriptMessageHandler(const std::string& name,
                               std::function<void(const std::string& json)> handler);

  // The same with WebKitGTK's reply channel: `postMessage(value)` returns a
  // promise that `handler`'s returned text fulfils (as a string). For tests
  // and benchmarks only; may be called before the window exists.
  void addScriptMessageHandlerWithReply(
      const std::string& name, std::function<std::string(const std::string& json)> handler);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::platform
