#include <gtest/gtest.h>

#include "platform/Context.h"
#include "shell/MainViewController.h"
#include "support/TestPlatform.h"

namespace vantrel {
namespace {

using nlohmann::json;

// Stands in for the web view: these tests are about which script the shell
// picks, not about running it (the window host's tests run it for real).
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

TEST_F(PageHooksTest, EditionPagesGetLinkOverrideAndOtherPagesThePageTransition) {
  struct Case {
    std::string url;
    bool linkOverride;
  };
  const Case cases[] = {
      {"file:///data/42/page_003.html", true},
      {"file:///data/my_page_2.html", true},
      {"file:///data/42/page_000.html?x=1#top", true},
      {"file:///data/maintenance.html", false},
      {"file:///data/page_/index.html", false},
      // The file name as the path has it: escapes decoded, a trailing slash ignored.
      {"file:///data/42/page_003.html/", true},
      {"file:///data/42/page%5F003.html", true},
      {"http://127.0.0.1:8080/42/page_001.html/?x=1", true},
      {"file:///data/page_/", true},
  };
  for (const auto& c : cases) {
    view->scripts.clear();
    loadPage(c.url);
    ASSERT_EQ(view->scripts.size(), 1u) << c.url;
    if (c.linkOverride) {
      EXPECT_EQ(view->scripts[0], "window.linkOverride = true;") << c.url;
    } else {
      EXPECT_EQ(view->scripts[0],
                "document.addEventListener('deviceready', function () { cordova.exec(function () "
                "{}, function () {}, 'NativePageTransitions', 'executePendingTransition', []); }, "
                "false);")
          << c.url;
    }
  }
}

TEST_F(PageHooksTest, UploadOutcomeBecomesAnEventWithSafelyEscapedDetail) {
  struct Case {
    json detail;
    std::string expectedDetail;
  };
  const Case cases[] = {
      {{{"status", "success"}, {"response", {{"success", 1}}}},
       R"({status: "success",response: {"success":1}})"},
      {{{"status", "error"}, {"response", "It's \"down\"</script>\u2028"}},
       R"({status: "error",response: "It's \"down\"<\/script>\u2028"})"},
  };
  for (const auto& c : cases) {
    view->scripts.clear();
    notifications().post({kStoreDataSuccessfullyUploadedNotification, c.detail});
    ASSERT_EQ(view->scripts.size(), 1u);
    EXPECT_EQ(view->scripts[0],
              "var event = new CustomEvent('vnDataTrackingSent',{detail: " + c.expectedDetail +
                  ",bubbles: true,cancelable: true});document.dispatchEvent(event);");
  }
}

}  // namespace
}  // namespace vantrel
