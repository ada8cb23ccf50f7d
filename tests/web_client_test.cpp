// The sample's web client (examples/sample-app/www/js/vantrel-client.js)
// in the real web view against the real shell: its promises resolve with
// the shell's envelopes and reject with the failure envelope, for
// WIPPlugin and the storage plug-in alike.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/Context.h"
#include "shell/AppDelegate.h"
#include "shell/MainViewController.h"
#include "support/BuildPaths.h"
#include "support/WebKitHarness.h"

namespace vantrel {
namespace {

using nlohmann::json;

// Reads in binary so the script reaches the package byte for byte. A path that cannot be opened
// gives an empty string, not an error, and the page would then have no vantrel object.
std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(vantrel::testing::sourceDir()) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs each call and reports what it settled with: ["ok", value] or
// ["error", name, message, action, envelope, instanceof VantrelError].
constexpr const char* kHelpersJs = R"JS(
function report(value) { window.webkit.messageHandlers.testReport.postMessage(value); }
function outcome(promise) {
  return promise.then(function (value) { return ['ok', value === undefined ? 'undefined' : value]; },
                      function (error) {
                        return ['error', error.name, error.message, error.action, error.envelope,
                                error instanceof vantrel.VantrelError && error instanceof Error];
                      });
}
function outcomes(calls) {
  var results = [];
  return calls.reduce(function (chain, call) {
    return chain.then(function () { return outcome(call()); })
                .then(function (result) { results.push(result); });
  }, Promise.resolve()).then(function () { return results; });
}
)JS";

// Each test gets a package whose start page loads the client and the helpers. A test calls launch
// first, then sends scripts through reportOf, which needs the harness that launch creates.
class WebClientTest : public ::testing::Test {
 protected:
  WebClientTest() : platform(testing::TestPlatform::defaultInfo(), kDefaultJs) {
    // The package is filled here, before launch, because the page loads its scripts while the app
    // starts. The client is read from the source tree, so the tests exercise the sample's own
    // script and not a copy.
    platform.writePackageFile("www/js/vantrel-client.js",
                              readSource("examples/sample-app/www/js/vantrel-client.js"));
    platform.writePackageFile("www/helpers.js", kHelpersJs);
    platform.writePackageFile(
        "www/maintenance.html",
        "<!DOCTYPE html><html><head><script src=\"js/vantrel-client.js\"></script>"
        "<script src=\"helpers.js\"></script></head><body>start</body></html>");
  }

  // Returns void because the ASSERT macros can only leave a void function. They end launch but not
  // its caller, so each test wraps the call in ASSERT_NO_FATAL_FAILURE to stop there too.
  void launch() {
    harness = std::make_unique<testing::WebKitHarness>(platform);
    ASSERT_TRUE(delegate.didFinishLaunching(harness->app()));
    // Scripts sent before the ready event could run before the page has defined vantrel and the
    // helpers.
    ASSERT_TRUE(harness->waitFor([&] { return harness->app().readyEvents() >= 1; }));
  }

  // Runs `script` (which must end by calling report once) and answers the report.
  json reportOf(const std::string& script) {
    // The count before the script runs is also the index of the report it will add: with one
    // earlier report, before is 1, the wait is for two, and the answer is reports()[1].
    const std::size_t before = harness->reports().size();
    // The trailing 0 makes the script's own value a plain number instead of the promise its last
    // expression yields; the real result travels through report.
    harness->evaluate(script + "; 0");
    EXPECT_TRUE(harness->waitForReports(before + 1)) << script;
    // After a timeout the failure is already recorded, and a null json is returned so that nothing
    // is read past the end of the reports.
    return harness->reports().size() > before ? harness->reports()[before] : json();
  }

  // This is the configuration the getApplicationMode and getDefaultJS calls must hand back, so the
  // expected rows repeat its values.
  static constexpr const char* kDefaultJs = R"({"application_mode": "internal", "legacy": true})";
  testing::TestPlatform platform;
  AppDelegate delegate;
  // Created in launch, once the package is complete. As the last member it is destroyed first,
  // while the delegate and the platform it was built on still exist.
  std::unique_ptr<testing::WebKitHarness> harness;
};

// The calls run strictly one after another, because later ones read what earlier ones left: a
// value is stored under 'Note|Key', read back as 'note|key', deleted with the global group, and
// then reported as not found. Result i belongs to call i.
TEST_F(WebClientTest, CommandsResolveWithEnvelopesAndRejectWithTheFailureEnvelope) {
  ASSERT_NO_FATAL_FAILURE(launch());
  const json results = reportOf(R"JS(
    var w = vantrel.wip;
    outcomes([
      function () { return vantrel.ready(); },
      function () { return w.getApplicationMode(); },
      function () { return w.getDefaultJS(); },
      function () { return w.getAccessToken(); },
      function () { return w.persistData('Note|Key', {text: 'caf\u00e9', n: [1, 2]}, true); },
      function () { return w.retrievePersistedData('note|key', true); },
      function () { return w.persistData('plain', 'kept as is'); },
      function () { return w.retrievePersistedData('plain'); },
      function () { return w.deletePersistentData('global', []); },
      function () { return w.retrievePersistedData('note|key', true); },
      function () { return w.getDownloadInformation(); },
      function () { return w.deleteEdition(99); },
      function () { return w.cacheEditionImages(); },
      function () { return w.setNavigatorEnabled(true); },
      function () { return w.setApplicationSchema('LOCAL', 'http://127.0.0.1:1'); },
      function () { return w.getIconBadgeNumber(); },
      function () { return w.verifyLogin(); },
      function () { return w.persistData('nothing', /** @type {any} */ (null)); },
      function () { return w.deletePersistentData('global', /** @type {any} */ ([1])); }
    ]).then(report))JS");
  // The null in row 11 stands for deleteEdition(99), whose message is not fixed word for word and
  // is checked after the loop. Rejected rows list name, message, action, envelope and the
  // instanceof check, in the order outcome builds them.
  const json expected = json::parse(R"([
    ["ok", "undefined"],
    ["ok", {"mode": "internal", "success": "TRUE"}],
    ["ok", {"result": {"application_mode": "internal", "legacy": true}, "success": "TRUE"}],
    ["error", "VantrelError", "token not found", "getAccessToken",
     {"message": "token not found", "success": "FALSE", "editions": []}, true],
    ["ok", "undefined"],
    ["ok", {"value_content": {"text": "café", "n": [1, 2]}, "success": "TRUE"}],
    ["ok", "undefined"],
    ["ok", {"value_content": "kept as is", "success": "TRUE"}],
    ["ok", "undefined"],
    ["error", "VantrelError", "Value for key not found", "retrievePersistedData",
     {"message": "Value for key not found", "success": "FALSE", "editions": []}, true],
    ["ok", {"downloads": [], "success": "TRUE"}],
    null,
    ["ok", {"success": "TRUE"}],
    ["ok", {"success": "TRUE"}],
    ["ok", {"success": "TRUE"}],
    ["ok", {"number": "0", "success": "TRUE"}],
    ["error", "VantrelError", "No stored auth token to validate", "verifyLogin",
     {"message": "No stored auth token to validate", "success": "FALSE", "editions": []}, true],
    ["error", "VantrelError", "persistData cannot store a null value.", "persistData",
     {"message": "persistData cannot store a null value.", "success": "FALSE", "editions": []},
     true],
    ["error", "VantrelError", "deletePersistentData's keys must all be strings.",
     "deletePersistentData",
     {"message": "deletePersistentData's keys must all be strings.", "success": "FALSE",
      "editions": []}, true]
  ])");
  // Fatal on a mismatch, since the loop and the checks on results[11] index by position.
  ASSERT_EQ(results.size(), expected.size()) << results;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].is_null()) continue;
    EXPECT_EQ(results[i], expected[i]) << "call " << i;
  }
  // Deleting an edition that is not installed is a failure in words.
  EXPECT_EQ(results[11][0], "error");
  // Element 4 is the envelope and element 2 the error's message; the next check requires both to
  // carry the same words.
  EXPECT_EQ(results[11][4]["success"], "FALSE");
  EXPECT_EQ(results[11][2], results[11][4]["message"]);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(results[11][2].get<std::string>().rfind("Failed to delete edition: ", 0), 0u)
      << results[11];
  // Failed calls must be counted off like successful ones; a call left in flight here would be one
  // the shell never finished.
  EXPECT_EQ(harness->app().callsInFlight(), 0u);
}

// Unlike the commands of vantrel.wip, a storage failure rejects with a null envelope. The text
// '12' must come back as a string and not as the number 12.
TEST_F(WebClientTest, StorageValuesKeepTheirTypeAndFailuresReject) {
  ASSERT_NO_FATAL_FAILURE(launch());
  const json results = reportOf(R"JS(
    var s = vantrel.storage;
    outcomes([
      function () { return s.setItem('reader.state', {page: 3, seen: [true]}); },
      function () { return s.getItem('reader.state'); },
      function () { return s.putString('reader.label', '12'); },
      function () { return s.getString('reader.label'); },
      function () { return s.getItem('reader.absent'); },
      function () { return s.keys().then(function (keys) {
        return keys.filter(function (k) { return k.indexOf('reader.') === 0; }); }); },
      function () { return s.remove('reader.state'); },
      function () { return s.getString('reader.state'); }
    ]).then(report))JS");
  // The two keys are expected in alphabetical order although reader.state was stored first. After
  // the removal, getString fails under its own name, so the action tells which call was rejected.
  EXPECT_EQ(results, json::parse(R"([
    ["ok", {"page": 3, "seen": [true]}],
    ["ok", {"page": 3, "seen": [true]}],
    ["ok", "12"],
    ["ok", "12"],
    ["error", "VantrelError", "Item not found", "getItem", null, true],
    ["ok", ["reader.label", "reader.state"]],
    ["ok", "undefined"],
    ["error", "VantrelError", "Item not found", "getString", null, true]
  ])"));
  // Reads the value natively as well, which shows that it reached the shell's preferences and not
  // just some store of the page.
  EXPECT_EQ(preferences().string("reader.label"), std::optional<std::string>("12"));
}

TEST_F(WebClientTest, AMissingBridgeRejectsAndTrackingEventsReachListenersUntilTheyStop) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // The normal bridge name is put back before report is called, because the rest of this test uses
  // the same page. No shell answered this call, so the envelope is null.
  const json missing = reportOf(R"JS(
    vantrel.configure({bridgeObject: 'noSuchBridge'});
    outcome(vantrel.wip.getApplicationMode()).then(function (result) {
      vantrel.configure({bridgeObject: 'cordova'});
      report(result);
    }))JS");
  EXPECT_EQ(missing, json::parse(R"(["error", "VantrelError",
      "The shell's bridge is not available on this page.", "getApplicationMode", null, true])"));

  const std::size_t before = harness->reports().size();
  // The listener stops itself from inside its second event and reports at that moment, so the
  // report holds two events even if a third is delivered later.
  harness->evaluate(R"JS(
    var seen = [];
    var stop = vantrel.onTrackingSent(function (detail) {
      seen.push(detail);
      if (seen.length === 2) { stop(); report(seen); }
    }); 0)JS");
  // The first event carries a nested object and the second a plain string as its response; both
  // must reach the listener unchanged.
  notifications().post({kStoreDataSuccessfullyUploadedNotification,
                        json{{"status", "success"},
                             {"response", {{"success", 1}, {"result", {{"is_stored", true}}}}}}});
  notifications().post({kStoreDataSuccessfullyUploadedNotification,
                        json{{"status", "error"}, {"response", "Could not connect"}}});
  // Posted before the loop has been waited on, so it is sent whether or not the page has already
  // stopped listening.
  notifications().post({kStoreDataSuccessfullyUploadedNotification,
                        json{{"status", "error"}, {"response", "after stop"}}});
  ASSERT_TRUE(harness->waitForReports(before + 1));
  // The third event came after the listener stopped; a round trip through
  // the page makes sure it has been dispatched.
  EXPECT_EQ(harness->evaluate("seen.length"), 2);
  EXPECT_EQ(harness->reports()[before], json::parse(R"([
    {"status": "success", "response": {"success": 1, "result": {"is_stored": true}}},
    {"status": "error", "response": "Could not connect"}])"));
}

}  // namespace
}  // namespace vantrel
