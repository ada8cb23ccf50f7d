// Pages of editions in the window host's real web view are content from the
// network: they get a narrower bridge than the app's own pages, and their
// requests reach only the chosen server and the origins the package lists.
// Real loopback servers see which requests arrive.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "bridge/PageAccess.h"
#include "bridge/WIPVariableStore.h"
#include "commands/PersistedDataKeys.h"
#include "commands/VNTAuthenticationManager.h"
#include "platform/Context.h"
#include "platform/FileURL.h"
#include "shell/AppDelegate.h"
#include "support/TestWebService.h"
#include "support/WebKitHarness.h"

namespace vantrel {
namespace {

using nlohmann::json;
using testing::TestWebService;

constexpr const char* kHelpersJs = R"JS(
function report(value) { window.webkit.messageHandlers.testReport.postMessage(value); }
function call(action, args) {
  return new Promise(function (resolve) {
    cordova.exec(function (message) { resolve({ok: true, message: message}); },
                 function (message) { resolve({ok: false, message: message}); },
                 'WIPPlugin', action, args);
  });
}
// Makes each call once the one before has been answered; the answers in order.
function callEach(calls) {
  var answers = [];
  return calls.reduce(function (done, c) {
    return done.then(function () { return call(c[0], c[1]); })
               .then(function (answer) { answers.push(answer); });
  }, Promise.resolve()).then(function () { return answers; });
}
// Asks `base` for `name` three ways: as an image, by fetch and by
// XMLHttpRequest, each on a path of its own; settles when all three have.
function requestAll(base, name) {
  var image = new Promise(function (resolve) {
    var img = new Image();
    img.onload = img.onerror = function () { resolve(); };
    img.src = base + '/image-' + name;
  });
  var fetched = fetch(base + '/fetch-' + name, {mode: 'no-cors'}).then(function () {},
                                                                       function () {});
  var requested = new Promise(function (resolve) {
    var request = new XMLHttpRequest();
    request.onloadend = function () { resolve(); };
    request.open('GET', base + '/xhr-' + name);
    request.send();
  });
  return Promise.all([image, fetched, requested]);
}
)JS";

constexpr const char* kPage =
    "<html><head><script src=\"%shelpers.js\"></script></head><body>page</body></html>";

std::string pageIn(const std::string& up) {
  std::string page = kPage;
  page.replace(page.find("%s"), 2, up);
  return page;
}

std::string refusal(const std::string& action) {
  return nlohmann::ordered_json{{"message", action + " is not available to edition pages."},
                                {"success", "FALSE"},
                                {"editions", json::array()}}
      .dump();
}

class EditionPagesTest : public ::testing::Test {
 protected:
  EditionPagesTest() { writePackage({}, {}); }

  // The package, with the Info.plist keys that widen what edition pages may do.
  void writePackage(const std::vector<std::string>& commands,
                    const std::vector<std::string>& origins) {
    auto info = testing::TestPlatform::defaultInfo();
    std::map<std::string, std::vector<std::string>> arrays;
    if (!commands.empty()) arrays["VantrelEditionPageCommands"] = commands;
    if (!origins.empty()) arrays["VantrelEditionPageOrigins"] = origins;
    platform.writeInfo(info, arrays);
    platform.writePackageFile("www/helpers.js", kHelpersJs);
    platform.writePackageFile("www/maintenance.html", pageIn(""));
    platform.writePackageFile("www/second.html", pageIn(""));
    platform.relaunch();
  }

  void launch() {
    harness = std::make_unique<testing::WebKitHarness>(platform);
    ASSERT_TRUE(delegate.didFinishLaunching(harness->app()));
    ASSERT_TRUE(harness->waitFor([&] { return harness->app().readyEvents() >= 1; }));
    testing::writeFile(platform.dataDirectory() / "42" / "page_000.html", pageIn("../"));
  }

  // Shows `relative` (in the data directory) and waits for its bridge.
  void show(const std::string& relative) {
    const int ready = harness->app().readyEvents();
    ASSERT_TRUE(harness->loadAndWait(fileURLString(platform.dataDirectory() / relative, false)));
    ASSERT_TRUE(harness->waitFor([&] { return harness->app().readyEvents() > ready; }));
    ASSERT_TRUE(harness->waitForScript("typeof callEach === 'function'"));
  }

  // Runs `script` (which must end by calling report once) and answers the report.
  json reportOf(const std::string& script) {
    const std::size_t before = harness->reports().size();
    harness->evaluate(script + "; 0");
    EXPECT_TRUE(harness->waitForReports(before + 1)) << script;
    return harness->reports().size() > before ? harness->reports()[before] : json();
  }

  // Each call's answer, made in turn from the current page.
  json answersTo(const json& calls) {
    return reportOf("callEach(" + calls.dump() + ").then(report)");
  }

  // Whether the current page's requests of `name` at `base` reached
  // `server`: by image, by fetch, by XMLHttpRequest.
  std::vector<bool> arrivals(const TestWebService& server, const std::string& name,
                             std::string base = {}) {
    if (base.empty()) base = server.baseURL();
    reportOf("requestAll(" + json(base).dump() + ", " + json(name).dump() +
             ").then(function () { report('done'); })");
    std::vector<bool> arrived;
    for (const char* way : {"/image-", "/fetch-", "/xhr-"})
      arrived.push_back(server.getRequests(way + name) > 0);
    return arrived;
  }

  TestWebService service;  // the web service the app page chooses
  TestWebService other;    // one it may choose later
  testing::TestPlatform platform;
  AppDelegate delegate;
  std::unique_ptr<testing::WebKitHarness> harness;
};

TEST_F(EditionPagesTest, EditionPagesCannotReachTheAccountUnlessThePackageGrantsIt) {
  ASSERT_NO_FATAL_FAILURE(launch());
  VNTAuthenticationManager::sharedAuthenticationManager()->setUserAuthenticationToken("tok-7");
  ASSERT_EQ(
      answersTo(json::array({json::array({"setApplicationSchema", {"LOCAL", service.baseURL()}}),
                             json::array({"persistData", {"note", "kept", true}})})),
      json::parse(R"([{"ok": true, "message": "{\"success\":\"TRUE\"}"},
                            {"ok": true, "message": null}])"));

  // The guarded commands, each as a page would call it.
  const json guarded = json::array({
      json::array({"getAccessToken", json::array()}),
      json::array({"verifyLogin", json::array()}),
      json::array({"loginUser", {"reader@example.com", "pw"}}),
      json::array({"logoutUser", json::array()}),
      json::array({"setApplicationSchema", {"LOCAL", other.baseURL()}}),
      json::array({"deletePersistentData", {"global", json::array()}}),
  });
  // The storage plug-in's guarded actions are covered by the headless
  // host's test.
  const auto& all = PageAccess::guardedCommands();
  ASSERT_EQ(guarded.size(),
            static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& name) {
              return !name.starts_with("NativeStorage.");
            })));
  // Commands every page may call.
  const json open = json::array({
      json::array({"retrievePersistedData", {"note", true}}),
      json::array({"getApplicationSchema", json::array()}),
      json::array({"getDownloadInformation", json::array()}),
      json::array({"persistData", {"other", 1}}),
  });

  ASSERT_NO_FATAL_FAILURE(show("42/page_000.html"));
  const json editionAnswers = answersTo(guarded);
  ASSERT_EQ(editionAnswers.size(), guarded.size()) << editionAnswers;
  for (std::size_t i = 0; i < guarded.size(); ++i) {
    const std::string action = guarded[i][0];
    SCOPED_TRACE(action);
    EXPECT_EQ(editionAnswers[i], (json{{"ok", true}, {"message", refusal(action)}}));
    EXPECT_EQ(platform.log().count("Refused " + action + " to the page file://", true), 1);
  }
  // Nothing they asked for happened.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(
      WIPVariableStore::sharedVariableStore()->variableValueForKey(kCurrentWebserviceURLVariable),
      service.baseURL());
  EXPECT_EQ(preferences().value(PersistedDataKeys::global("note")), "kept");

  const json openAnswers = answersTo(open);
  ASSERT_EQ(openAnswers.size(), open.size()) << openAnswers;
  EXPECT_EQ(json::parse(openAnswers[0]["message"].get<std::string>())["value_content"], "kept");
  for (std::size_t i = 0; i < open.size(); ++i) {
    SCOPED_TRACE(open[i][0].get<std::string>());
    EXPECT_EQ(openAnswers[i]["ok"], true);
    if (openAnswers[i]["message"].is_string()) {
      EXPECT_EQ(json::parse(openAnswers[i]["message"].get<std::string>())["success"], "TRUE");
    }
  }

  // The app's own pages call every command; a page of the package reached
  // from an edition's by "..", and one more page of the package, alike.
  for (const std::string page : {"42/../second.html", "maintenance.html"}) {
    SCOPED_TRACE(page);
    ASSERT_NO_FATAL_FAILURE(show(page));
    VNTAuthenticationManager::sharedAuthenticationManager()->setUserAuthenticationToken("tok-7");
    const json appAnswers = answersTo(guarded);
    ASSERT_EQ(appAnswers.size(), guarded.size()) << appAnswers;
    EXPECT_EQ(json::parse(appAnswers[0]["message"].get<std::string>())["token"], "tok-7");
    for (std::size_t i = 0; i < guarded.size(); ++i)
      EXPECT_NE(appAnswers[i]["message"], refusal(guarded[i][0])) << guarded[i][0];
  }
  // The first page chose the other server; the second's sign-in and
  // validation reached it. The data is gone.
  EXPECT_FALSE(other.requests().empty());
  EXPECT_FALSE(preferences().value(PersistedDataKeys::global("note")));
}

TEST_F(EditionPagesTest, ThePackageGrantsCommandsToEditionPagesByName) {
  writePackage({"getAccessToken", "noSuchCommand"}, {});
  ASSERT_NO_FATAL_FAILURE(launch());
  VNTAuthenticationManager::sharedAuthenticationManager()->setUserAuthenticationToken("tok-9");
  ASSERT_NO_FATAL_FAILURE(show("42/page_000.html"));
  EXPECT_EQ(answersTo(json::array({json::array({"getAccessToken", json::array()}),
                                   json::array({"verifyLogin", json::array()})})),
            (json::array({{{"ok", true}, {"message", R"({"token":"tok-9","success":"TRUE"})"}},
                          {{"ok", true}, {"message", refusal("verifyLogin")}}})));
}

TEST_F(EditionPagesTest, EditionPagesRequestOnlyTheChosenServerAndTheListedOrigins) {
  TestWebService listed;
  TestWebService elsewhere;
  writePackage({}, {listed.baseURL() + "/"});
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::vector<bool> arrived(3, true);
  const std::vector<bool> refused(3, false);
  const auto choose = [&](const TestWebService& server) {
    ASSERT_NO_FATAL_FAILURE(show("maintenance.html"));
    ASSERT_EQ(answersTo(json::array(
                  {json::array({"setApplicationSchema", {"LOCAL", server.baseURL()}})}))[0]["ok"],
              true);
  };
  // The app's page reaches any origin.
  ASSERT_NO_FATAL_FAILURE(choose(service));
  EXPECT_EQ(arrivals(elsewhere, "app"), arrived);

  struct Case {
    const char* name;
    const TestWebService& server;
    std::string base;  // how the page names the server
    bool arrives;
  };
  const std::string localhost = "http://localhost:" + service.baseURL().substr(17);
  const std::vector<Case> whileServiceIsChosen = {
      {"chosen", service, service.baseURL(), true},
      {"listed", listed, listed.baseURL(), true},
      {"other-port", elsewhere, elsewhere.baseURL(), false},
      {"chosen-port-other-host", service, localhost, false},
  };
  ASSERT_NO_FATAL_FAILURE(show("42/page_000.html"));
  for (const auto& c : whileServiceIsChosen) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(arrivals(c.server, c.name, c.base), c.arrives ? arrived : refused);
  }

  // Leaving for another origin is a request of the page too.
  const int loads = harness->app().finishedLoads();
  harness->evaluate("location.href = " + json(elsewhere.baseURL() + "/navigation").dump() + "; 0");
  ASSERT_TRUE(harness->waitFor([&] { return harness->app().finishedLoads() > loads; }));
  EXPECT_EQ(elsewhere.getRequests("/navigation"), 0);

  // The app's page chooses another server while the shell runs: edition
  // pages follow.
  ASSERT_NO_FATAL_FAILURE(choose(elsewhere));
  const std::vector<Case> whileElsewhereIsChosen = {
      {"now-chosen", elsewhere, elsewhere.baseURL(), true},
      {"listed-still", listed, listed.baseURL(), true},
      {"chosen-before", service, service.baseURL(), false},
  };
  ASSERT_NO_FATAL_FAILURE(show("42/page_000.html"));
  for (const auto& c : whileElsewhereIsChosen) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(arrivals(c.server, c.name, c.base), c.arrives ? arrived : refused);
  }
}

// While the view loads the app's page, the edition's page it is leaving
// still runs, and the view's address already names the app's page: the
// edition's calls stay an edition page's. The app's page is a named pipe
// here, so that its load waits until the test writes it.
TEST_F(EditionPagesTest, APageBeingLeftKeepsItsOwnBridgeWhileTheAppsPageLoads) {
  ASSERT_NO_FATAL_FAILURE(launch());
  VNTAuthenticationManager::sharedAuthenticationManager()->setUserAuthenticationToken("tok-3");
  const auto pipe = platform.dataDirectory() / "second.html";
  std::filesystem::remove(pipe);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(show("42/page_000.html"));

  const std::string next = fileURLString(pipe, false);
  const int loads = harness->app().finishedLoads();
  harness->page().load(next);
  ASSERT_TRUE(harness->waitFor([&] { return harness->page().currentURL() == next; }));
  EXPECT_EQ(answersTo(json::array({json::array({"getAccessToken", json::array()})})),
            (json::array({{{"ok", true}, {"message", refusal("getAccessToken")}}})));
  EXPECT_EQ(harness->app().finishedLoads(), loads);  // still loading

  // The view gives up on the pipe once it has been written (it is no page
  // it shows); by then the test is over.
  std::thread writer([&] { testing::writeFile(pipe, pageIn("")); });
  const bool ended = harness->waitFor([&] { return harness->app().finishedLoads() > loads; });
  // A reader of our own lets the writer go should the view never read.
  const int release = ended ? -1 : ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (release >= 0) ::close(release);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vantrel
