#include <gtest/gtest.h>

#include "platform/Context.h"
#include "shell/AppDelegate.h"
#include "shell/MainViewController.h"
#include "support/TestPlatform.h"
#include "support/WebKitHarness.h"

namespace vantrel {
namespace {

using nlohmann::json;

// Stands in for the web view where the question is which script the shell
// picks, not what running it does (the real web view runs it below and in
// the window host's tests).
class RecordingWebView final : public platform::WebView {
 public:
  std::string currentURL() const override { return url; }
  void evaluateJavaScript(const std::string& script) override { scripts.push_back(script); }
  std::string url;
  std::vector<std::string> scripts;
};

class PageHooksTest : public ::testing::Test {
 protected:
  PageHooksTest() {
    controller = MainViewController::create();
    controller->setWebView(view);
    controller->viewDidLoad();
  }

  void loadPage(const std::string& url) {
    view->url = url;
    notifications().post(
        {platform::kPageDidLoadNotification, std::shared_ptr<platform::WebView>(view)});
  }

  testing::TestPlatform platform;
  std::shared_ptr<RecordingWebView> view = std::make_shared<RecordingWebView>();
  std::shared_ptr<MainViewController> controller;
};

// Which of the shell's hooks a script is: the package's link override, or
// the call to the page-transition service once the bridge is ready.
enum class Hook { linkOverride, pageTransition, unknown };

TEST_F(PageHooksTest, EditionPagesGetLinkOverrideAndOtherPagesThePageTransition) {
  const std::string linkOverride = testing::readFile(platform.package() / "www/link_override.js");
  const auto hookOf = [&](const std::string& script) {
    if (script == linkOverride) return Hook::linkOverride;
    if (script.find("'NativePageTransitions', 'executePendingTransition'") != std::string::npos)
      return Hook::pageTransition;
    return Hook::unknown;
  };
  struct Case {
    std::string url;
    Hook hook;
  };
  const Case cases[] = {
      {"file:///data/42/page_003.html", Hook::linkOverride},
      {"file:///data/my_page_2.html", Hook::linkOverride},
      {"file:///data/42/page_000.html?x=1#top", Hook::linkOverride},
      {"file:///data/maintenance.html", Hook::pageTransition},
      {"file:///data/page_/index.html", Hook::pageTransition},
      // The file name as the path has it: escapes decoded, a trailing slash ignored.
      {"file:///data/42/page_003.html/", Hook::linkOverride},
      {"file:///data/42/page%5F003.html", Hook::linkOverride},
      {"http://127.0.0.1:8080/42/page_001.html/?x=1", Hook::linkOverride},
      {"file:///data/page_/", Hook::linkOverride},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    view->scripts.clear();
    loadPage(c.url);
    ASSERT_EQ(view->scripts.size(), 1u);
    EXPECT_EQ(hookOf(view->scripts[0]), c.hook) << view->scripts[0];
  }
}

// The upload outcome as the page hears it, in the real web view: whatever
// the notification carries, the page gets an event whose detail has a
// string status and the response as it was.
TEST(PageHooksInTheViewTest, UploadOutcomesReachThePageWhateverTheirDetail) {
  testing::TestPlatform platform;
  testing::WebKitHarness harness(platform);
  AppDelegate delegate;
  ASSERT_TRUE(delegate.didFinishLaunching(harness.app()));
  ASSERT_TRUE(harness.waitFor([&] { return harness.app().finishedLoads() >= 1; }));
  // Heard on the window: the event bubbles up from the document.
  harness.evaluate(
      "window.addEventListener('vnDataTrackingSent', function (event) { "
      "window.webkit.messageHandlers.testReport.postMessage(event.detail); }); 0");
  struct Case {
    json posted;
    json heard;  // null: no event
  };
  const std::string tricky =
      "It's \"down\"</script><script>window.injected = 1;</script>"
      "\u2028\u2029 \u00e9moji \U0001F600 \\";
  const std::vector<Case> cases = {
      {{{"status", "error"}, {"response", tricky}}, {{"status", "error"}, {"response", tricky}}},
      {{{"status", 5}, {"response", {{"items", {1, tricky, nullptr}}}}},
       {{"status", "5"}, {"response", {{"items", {1, tricky, nullptr}}}}}},
      {{{"status", {{"a", 1}}}}, {{"status", R"({"a":1})"}, {"response", nullptr}}},
      {json::object(), {{"status", ""}, {"response", nullptr}}},
      {json::array({"status", "success"}), nullptr},
      {"success", nullptr},
  };
  std::vector<json> expected;
  for (const auto& c : cases) {
    notifications().post({kStoreDataSuccessfullyUploadedNotification, c.posted});
    if (!c.heard.is_null()) expected.push_back(c.heard);
  }
  // A last one after the others shows that they have all been handled.
  notifications().post(
      {kStoreDataSuccessfullyUploadedNotification, json{{"status", "last"}, {"response", 0}}});
  expected.push_back({{"status", "last"}, {"response", 0}});
  ASSERT_TRUE(harness.waitForReports(expected.size()));
  harness.evaluate("0");
  EXPECT_EQ(harness.reports(), expected);
  EXPECT_EQ(harness.evaluate("typeof window.injected"), "undefined");
}

}  // namespace
}  // namespace vantrel
