#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/linux/window/WebKitContainer.h"
#include "support/TestPlatform.h"

namespace vantrel::testing {

// The screen of the virtual display the tests start.
inline constexpr platform::Size kVirtualScreen{1280, 1024};

// Makes sure the process has a display: starts one Xvfb for the whole test
// process when DISPLAY and WAYLAND_DISPLAY are unset. Throws when it cannot.
// Answers true when the display is that virtual one.
bool ensureDisplay();

// Waits are generous: they bound a test that would otherwise hang, and a
// passing test never comes near them.
inline constexpr std::chrono::seconds kGenerousWait{60};

// The window host's container on a TestPlatform, with a "testReport"
// message handler the pages post to, and blocking helpers that run the
// real main loop until something happens.
class WebKitHarness {
 public:
  explicit WebKitHarness(TestPlatform& platform, platform::WebKitApplicationOptions options = {});
  ~WebKitHarness();

  platform::WebKitApplication& app() { return *app_; }
  platform::WebKitPageView& page() { return *app_->pageView(); }

  // Runs the main loop until `done` answers true; false after the wait.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds wait = kGenerousWait);

  // The JSON completion value of `script` in the current page (throws on a
  // script error or when no answer comes).
  nlohmann::json evaluate(const std::string& script);

  // Evaluates `condition` until it is true.
  bool waitForScript(const std::string& condition, std::chrono::milliseconds wait = kGenerousWait);

  // Loads `url` and waits for its load to finish.
  bool loadAndWait(const std::string& url);

  // What pages posted with window.webkit.messageHandlers.testReport.postMessage.
  const std::vector<nlohmann::json>& reports() const { return reports_; }
  // Waits until at least `count` reports have come.
  bool waitForReports(std::size_t count);

  // The addresses the window handed to the user's browser or handlers
  // (unless the options name their own opener).
  const std::vector<std::string>& openedExternally() const { return openedExternally_; }

 private:
  TestPlatform& platform_;
  std::unique_ptr<platform::WebKitApplication> app_;
  std::vector<nlohmann::json> reports_;
  std::vector<std::string> openedExternally_;
};

}  // namespace vantrel::testing
