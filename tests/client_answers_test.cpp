// Every WIPPlugin command, called through the web client
// (examples/sample-app/www/js/vantrel-client.js) in the real web view of
// the real shell against the real development web service, answers what
// the client's declarations (vantrel-client.d.ts) say it answers.
//
// How the answers are checked: at build time tests/typescript/
// declared_shapes.js has the TypeScript compiler read the declarations and
// writes, for each command of `vantrel.wip`, the shape of what its promise
// resolves with (and the shapes of VantrelError, the failure envelope and
// the tracking event's detail). tests/typescript/conforms.js checks values
// against those shapes inside the page. No checker is written by hand, so
// none can fall behind the declarations (a hand-written checker that the
// compiler holds to the declared type could still skip an optional member
// and compile); an object without an index signature admits no undeclared
// member, so an answer that grows one is caught as well. A resolved value
// must match its command's declared answer; a rejection must be a
// VantrelError of its command, as declared.
//
// The run goes as an app's would: choose the server, sign in with the
// service's demo user, list, download, delete editions, keep, read and
// delete data, store and send tracking records, sign out; failures on the
// way (nobody signed in, a wrong password, an unknown edition, a server
// out of reach) are called on purpose so that rejections are checked too.
// The test fails when the plug-in's table, the declarations and the calls
// made here do not name the same commands, or when a command never
// succeeds here.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "bridge/WIPPlugin.h"
#include "shell/AppDelegate.h"
#include "support/BuildPaths.h"
#include "support/DevServer.h"
#include "support/WebKitHarness.h"

namespace vantrel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The names of `all` that `some` lacks.
std::set<std::string> lacking(const std::set<std::string>& all, const std::set<std::string>& some) {
  std::set<std::string> missing;
  for (const auto& name : all)
    if (!some.count(name)) missing.insert(name);
  return missing;
}

json declaredShapes() {
  const fs::path file = testing::declaredShapesFile();
  if (!fs::is_regular_file(file)) return json();
  return json::parse(testing::readFile(file), nullptr, false);
}

// Calls each step through the client, in order, and checks what it
// settled with. A step is [command, arguments, "ok" or "error"], or
// ["trackingEvents", n, status]: wait until n tracking events of that
// status ("success" or "error") have come. The report
// holds one entry per command and every tracking event that came.
constexpr const char* kRunJs = R"JS(
function report(value) { window.webkit.messageHandlers.testReport.postMessage(value); }
function run(steps) {
  var events = [];
  var waiting = null;
  vantrel.onTrackingSent(function (detail) {
    events.push(detail);
    if (waiting && seen(waiting.status) >= waiting.count) waiting.resolve(undefined);
  });
  // Until `count` tracking events of `status` have come in all.
  function seen(status) {
    return events.filter(function (detail) { return detail.status === status; }).length;
  }
  function eventsSeen(count, status) {
    if (seen(status) >= count) return Promise.resolve(undefined);
    return new Promise(function (resolve) {
      waiting = {count: count, status: status, resolve: resolve};
    });
  }
  var results = [];
  return steps.reduce(function (chain, step) {
    return chain.then(function () {
      var command = step[0];
      if (command === 'trackingEvents') return eventsSeen(step[1], step[2]);
      if (typeof vantrel.wip[command] !== 'function') {
        results.push({outcome: 'missing', step: step, problems: ['the client has no ' + command]});
        return undefined;
      }
      var settled = Promise.resolve().then(function () {
        return vantrel.wip[command].apply(null, step[1]);
      }).then(function (value) {
        return {outcome: 'ok', value: value === undefined ? 'undefined' : value,
                problems: declared.commands[command]
                  ? declaredProblems(value, declared.commands[command].resolves, declared.defs)
                  : ['no declared answer']};
      }, function (error) {
        var problems = declaredProblems(error, declared.shapes.VantrelError, declared.defs);
        if (!(error instanceof vantrel.VantrelError)) problems.push('not a vantrel.VantrelError');
        if (error && error.action !== command) problems.push('action is ' + error.action);
        return {outcome: 'error', value: error && error.envelope, message: String(error && error.message),
                problems: problems};
      });
      return settled.then(function (result) {
        result.step = step;
        results.push(result);
      });
    });
  }, Promise.resolve()).then(function () {
    report({results: results, events: events.map(function (detail) {
      return {detail: detail,
              problems: declaredProblems(detail, declared.shapes.TrackingSentDetail, declared.defs)};
    })});
  });
}
)JS";

class ClientAnswersTest : public ::testing::Test {
 protected:
  ClientAnswersTest()
      : platform(testing::TestPlatform::infoWithLocalServer(server.baseURL()),
                 R"({"application_mode": "internal", "legacy": true})") {
    const fs::path source = testing::sourceDir();
    platform.writePackageFile(
        "www/js/vantrel-client.js",
        testing::readFile(source / "examples/sample-app/www/js/vantrel-client.js"));
    platform.writePackageFile("www/conforms.js",
                              testing::readFile(source / "tests/typescript/conforms.js"));
    platform.writePackageFile("www/declared.js", "var declared = " + shapes.dump() + ";\n");
    platform.writePackageFile("www/run.js", kRunJs);
    platform.writePackageFile(
        "www/maintenance.html",
        "<!DOCTYPE html><html><head><script src=\"js/vantrel-client.js\"></script>"
        "<script src=\"conforms.js\"></script><script src=\"declared.js\"></script>"
        "<script src=\"run.js\"></script></head><body>answers</body></html>");
  }

  testing::DevServer server;
  testing::TestPlatform platform;
  const json shapes = declaredShapes();
  AppDelegate delegate;
  std::unique_ptr<testing::WebKitHarness> harness;
};

TEST_F(ClientAnswersTest, EveryCommandAnswersAsTheClientsDeclarationsSay) {
  ASSERT_TRUE(shapes.is_object() && shapes.contains("commands"))
      << testing::declaredShapesFile()
      << " is missing or unreadable: the build writes it with tsc and node (scripts/setup.sh)";

  const auto table = WIPPlugin::commandNames();
  const std::set<std::string> commands(table.begin(), table.end());
  std::set<std::string> declared;
  for (const auto& [name, shape] : shapes["commands"].items()) declared.insert(name);
  EXPECT_EQ(lacking(commands, declared), std::set<std::string>()) << "commands not declared";
  EXPECT_EQ(lacking(declared, commands), std::set<std::string>()) << "declared, not in the table";

  const std::string account = json(server.demoEmail()).dump();
  const std::string password = json(server.demoPassword()).dump();
  const json steps = json::parse(R"([
    ["getApplicationSchema", [], "ok"],
    ["getApplicationMode", [], "ok"],
    ["getDefaultJS", [], "ok"],
    ["getIconBadgeNumber", [], "ok"],
    ["getAccessToken", [], "error"],
    ["verifyLogin", [], "error"],
    ["logoutUser", [], "error"],
    ["loginUser", [)" + account + R"(, "not the password"], "error"],
    ["loginUser", [)" + account + ", " +
                                 password + R"(], "ok"],
    ["verifyLogin", [], "ok"],
    ["getAccessToken", [], "ok"],
    ["queryEditionInformation", [1], "ok"],
    ["queryEditionInformation", [4], "ok"],
    ["queryEditionInformation", [0], "error"],
    ["downloadEdition", [101, null], "ok"],
    ["downloadEdition", [424242, null], "error"],
    ["getDownloadInformation", [], "ok"],
    ["queryEditionInformation", [2], "ok"],
    ["refreshEditionInformation", [], "ok"],
    ["cacheEditionImages", [], "ok"],
    ["persistData", ["note", {"text": "caf\u00e9", "pages": [1, 2]}, false], "ok"],
    ["retrievePersistedData", ["note", false], "ok"],
    ["persistData", ["Theme", "dark", true], "ok"],
    ["retrievePersistedData", ["theme", true], "ok"],
    ["persistData", ["nothing", null], "error"],
    ["deletePersistentData", ["global", []], "ok"],
    ["retrievePersistedData", ["theme", true], "error"],
    ["deletePersistentData", ["global", [1]], "error"],
    ["returnToDefaultEdition", [], "error"],
    ["persistData", ["vn_default_app_id", 101], "ok"],
    ["persistData", ["vn_launch_page", "page_000.html"], "ok"],
    ["returnToDefaultEdition", [], "ok"],
    ["storeTrackingData", [{"page": "page_000.html"}, false], "ok"],
    ["getStoredTrackingData", [], "ok"],
    ["sendStoredTrackingData", [], "ok"],
    ["trackingEvents", 1, "success"],
    ["storeTrackingData", [{"page": "page_001.html"}], "ok"],
    ["trackingEvents", 2, "success"],
    ["sendTrackingData", [{"page": "page_002.html"}], "ok"],
    ["trackingEvents", 3, "success"],
    ["getStoredTrackingData", [], "ok"],
    ["setHorizontalScrollEnabled", [true], "ok"],
    ["setNavigatorEnabled", [false], "ok"],
    ["setApplicationSchema", ["LOCAL", "ftp://example.com"], "error"],
    ["setApplicationSchema", ["LOCAL", "http://127.0.0.1:1"], "ok"],
    ["queryEditionInformation", [1], "error"],
    ["refreshEditionInformation", [], "error"],
    ["sendStoredTrackingData", [], "error"],
    ["sendTrackingData", [{"page": "page_003.html"}], "ok"],
    ["trackingEvents", 1, "error"],
    ["getApplicationSchema", [], "ok"],
    ["queryEditionInformation", [1], "ok"],
    ["deleteEdition", [99], "error"],
    ["deleteEdition", [101], "ok"],
    ["logoutUser", [], "ok"]
  ])");
  std::size_t commandSteps = 0;
  for (const auto& step : steps) commandSteps += step[0] != "trackingEvents";

  harness = std::make_unique<testing::WebKitHarness>(platform);
  ASSERT_TRUE(delegate.didFinishLaunching(harness->app()));
  ASSERT_TRUE(harness->waitFor([&] { return harness->app().readyEvents() >= 1; }));
  harness->evaluate("run(" + steps.dump() + "); 0");
  ASSERT_TRUE(harness->waitForReports(1)) << "the run never finished";
  const json report = harness->reports()[0];

  const json& results = report["results"];
  ASSERT_EQ(results.size(), commandSteps);
  std::set<std::string> called;
  std::set<std::string> succeeded;
  for (const auto& result : results) {
    const std::string command = result["step"][0];
    SCOPED_TRACE(result["step"].dump() + " settled with " + result.dump());
    called.insert(command);
    if (result["outcome"] == "ok") succeeded.insert(command);
    EXPECT_EQ(result["outcome"], result["step"][2]);
    EXPECT_EQ(result["problems"], json::array());
  }
  EXPECT_EQ(lacking(commands, called), std::set<std::string>()) << "commands never called here";
  EXPECT_EQ(lacking(commands, succeeded), std::set<std::string>()) << "commands never succeeding";
  // With the service out of reach, the failures of the listing commands
  // carry the installed edition.
  std::set<std::string> withEditions;
  for (const auto& result : results) {
    if (result["outcome"] == "error" && result["value"].is_object() &&
        !result["value"]["editions"].empty()) {
      SCOPED_TRACE(result.dump());
      withEditions.insert(result["step"][0].get<std::string>());
      EXPECT_EQ(result["value"]["editions"][0]["edition_id"], 101);
    }
  }
  EXPECT_EQ(withEditions,
            (std::set<std::string>{"queryEditionInformation", "refreshEditionInformation"}));

  // An upload event for each tracking step and every one as declared. The
  // "trackingEvents" steps waited for them: three that reached the service
  // (sendStoredTrackingData's chain goes on while the store holds records,
  // so it may upload a later record once more), one that did not.
  std::map<std::string, std::size_t> statuses;
  for (const auto& event : report["events"]) {
    SCOPED_TRACE(event.dump());
    ++statuses[event["detail"].value("status", "")];
    EXPECT_EQ(event["problems"], json::array());
  }
  EXPECT_GE(statuses["success"], 3u);
  EXPECT_EQ(statuses["error"], 1u);
  EXPECT_EQ(statuses.size(), 2u);
}

}  // namespace
}  // namespace vantrel
