/*
 * Drives a real web view from a test by turning the platform's main loop until a condition holds
 * or time runs out. Page answers, reports and finished loads arrive through callbacks during those
 * turns, so each blocking helper starts its work and then waits on state that a callback changes.
 * A display is ensured before the application is made.
 */
#include "support/WebKitHarness.h"

#include <stdexcept>

#include "platform/linux/window/VirtualDisplay.h"

namespace vantrel::testing {

bool ensureDisplay() {
  // Kept for the life of the process and tested first, so a later call answers true for the
  // display started here, whatever processHasDisplay() says by then.
  static std::unique_ptr<platform::VirtualDisplay> display;
  if (display) return true;
  if (platform::VirtualDisplay::processHasDisplay()) return false;
  Error error;
  display = platform::VirtualDisplay::start(kVirtualScreen, &error);
  if (!display) throw std::runtime_error("no display for the web view: " + error.description);
  return true;
}

WebKitHarness::WebKitHarness(TestPlatform& platform, platform::WebKitApplicationOptions options)
    : platform_(platform) {
  ensureDisplay();
  // Addresses for the user's browser are recorded, never opened.
  if (!options.openExternally)
    options.openExternally = [this](const std::string& uri, std::string*) {
      openedExternally_.push_back(uri);
      return true;
    };
  app_ = std::make_unique<platform::WebKitApplication>(platform.platform(), std::move(options));
  // Pages must post JSON text: parse() throws on anything else.
  app_->addScriptMessageHandler("testReport", [this](const std::string& text) {
    reports_.push_back(nlohmann::json::parse(text));
  });
}

WebKitHarness::~WebKitHarness() = default;

bool WebKitHarness::waitFor(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  return platform_.platform().loop->runUntil(done, wait);
}

nlohmann::json WebKitHarness::evaluate(const std::string& script) {
  struct Outcome {
    bool done = false;
    std::optional<nlohmann::json> value;
    std::string error;
  };
  // Shared with the callback because evaluate() may give up and throw first; an answer that comes
  // late then still writes to a live object.
  auto outcome = std::make_shared<Outcome>();
  page().evaluateJavaScriptForResult(
      script, [outcome](std::optional<nlohmann::json> value, const std::string& error) {
        outcome->done = true;
        outcome->value = std::move(value);
        outcome->error = error;
      });
  if (!waitFor([&] { return outcome->done; }))
    throw std::runtime_error("no answer from the page for: " + script);
  if (!outcome->value) throw std::runtime_error(outcome->error + " in: " + script);
  return *outcome->value;
}

bool WebKitHarness::waitForScript(const std::string& condition, std::chrono::milliseconds wait) {
  // The deadline is checked between polls, so a wait of zero evaluates nothing, and one slow
  // evaluation can run past it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    // The double negation turns any truthy value, such as a found element, into a plain JSON
    // boolean. A script error in the condition throws and ends the polling.
    if (evaluate("!!(" + condition + ")") == true) return true;
    // Let the page run between polls.
    waitFor([] { return false; }, std::chrono::milliseconds(20));
  }
  return false;
}

bool WebKitHarness::loadAndWait(const std::string& url) {
  // Counted before the load starts, so earlier loads cannot satisfy the wait.
  const int before = app_->finishedLoads();
  page().load(url);
  return waitFor([&] { return app_->finishedLoads() > before; });
}

bool WebKitHarness::waitForReports(std::size_t count) {
  return waitFor([&] { return reports_.size() >= count; });
}

}  // namespace vantrel::testing
