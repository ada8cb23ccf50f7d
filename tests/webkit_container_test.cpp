// The window host's container with the real web view, the real main loop
// and real files: pages call plug-ins through the bridge object and report
// what they saw on a "testReport" message handler.

#include <gtest/gtest.h>

#include "platform/Context.h"
#include "platform/FileURL.h"
#include "platform/linux/window/BridgeProtocol.h"
#include "shell/AppDelegate.h"
#include "shell/MainViewController.h"
#include "support/TestWebService.h"
#include "support/WebKitHarness.h"

namespace vantrel {
namespace {

using nlohmann::json;
using platform::CommandStatus;
using platform::PluginResult;

// Helpers every test page loads in its head, before the ready event.
constexpr const char* kHelpersJs = R"JS(
var readyCount = 0;
var lateReady = [];
var execCalls = [];
document.addEventListener('deviceready', function () { readyCount++; }, false);
window.addEventListener('load', function () {
  setTimeout(function () {
    document.addEventListener('deviceready', function (event) { lateReady.push(event.type); });
  }, 0);
});
if (window.cordova) {
  var realExec = cordova.exec;
  cordova.exec = function (success, failure, service, action, args) {
    execCalls.push(service + '.' + action);
    return realExec.apply(this, arguments);
  };
}
function report(value) { window.webkit.messageHandlers.testReport.postMessage(value); }
function call(service, action, args) {
  return new Promise(function (resolve) {
    cordova.exec(function (message) { resolve({ok: true, message: message}); },
                 function (message) { resolve({ok: false, message: message}); },
                 service, action, args);
  });
}
)JS";

// The helpers come from a relative script URL, so a test can change what its pages load by
// rewriting www/helpers.js before the launch, as BridgeNamesComeFromTheOptions does.
constexpr const char* kPage =
    "<!DOCTYPE html><html><head><title>test</title><script src=\"helpers.js\"></script></head>"
    "<body>page</body></html>";

// Answers OK with the JSON text of its arguments.
class EchoPlugin final : public platform::Plugin {
 public:
  bool execute(const platform::InvokedCommand& command) override {
    // Counted before the action is looked at, so a call with an unknown action counts too.
    // UnknownAndMalformedCallsGetFailures relies on this to tell calls that reached the plug-in
    // from calls refused earlier.
    ++calls;
    // Returning false without sending a result leaves the failure to the container, which answers
    // the page with the action's name, such as "nope".
    if (command.methodName != "echo") return false;
    // The answer is a string holding compact JSON, not an array: the arguments [1, 2.5] come back
    // as the text "[1,2.5]". Tests must compare against text or parse it first.
    commandDelegate()->sendPluginResult(PluginResult::ok(command.arguments.dump()),
                                        command.callbackId);
    return true;
  }
  int calls = 0;
};

// Answers ERROR with its first argument.
class FailPlugin final : public platform::Plugin {
 public:
  bool execute(const platform::InvokedCommand& command) override {
    // The method name is ignored, so every action fails. The first argument must be a string,
    // because get throws on another JSON type.
    commandDelegate()->sendPluginResult(
        {CommandStatus::Error, command.argument(0)->get<std::string>(), false}, command.callbackId);
    return true;
  }
};

// Answers several times for one call: nothing yet, two kept results, the
// final failure, and one more that must never arrive.
class StreamPlugin final : public platform::Plugin {
 public:
  // The whole series is sent before execute returns, so the order below is the order in which the
  // container receives the results.
  bool execute(const platform::InvokedCommand& command) override {
    auto& delegate = *commandDelegate();
    // The last field asks to keep the callback. A NoResult that is kept runs neither page callback
    // and leaves the call open for the results that follow.
    delegate.sendPluginResult({CommandStatus::NoResult, "nothing", true}, command.callbackId);
    delegate.sendPluginResult({CommandStatus::Ok, "1", true}, command.callbackId);
    delegate.sendPluginResult({CommandStatus::Ok, "2", true}, command.callbackId);
    // The first result that is not kept: it ends the call, and with it the count of calls in
    // flight.
    delegate.sendPluginResult({CommandStatus::Error, "end", false}, command.callbackId);
    delegate.sendPluginResult({CommandStatus::Ok, "late", false}, command.callbackId);
    return true;
  }
};

// Keeps its calls unanswered until the test releases them.
class HoldPlugin final : public platform::Plugin {
 public:
  bool execute(const platform::InvokedCommand& command) override {
    // Ids are stored in the order the calls arrive, so index 0 belongs to the first held call,
    // whichever page made it.
    held.push_back(command.callbackId);
    return true;
  }
  void release(std::size_t index, const std::string& message) {
    // The id stays in the list after its release, so the indexes of later calls do not shift. An
    // index without a call makes at() throw instead of answering some other call.
    commandDelegate()->sendPluginResult(PluginResult::ok(message), held.at(index));
  }
  std::vector<std::string> held;
};

// Answers its call and, in the same turn, sends the page a script that
// records an event: after the answer ("answerFirst") or before it
// ("eventFirst").
class AnnouncePlugin final : public platform::Plugin {
 public:
  // Takes a function instead of a web view, so the page is looked up each time a script is sent
  // and not when the plug-in is built.
  explicit AnnouncePlugin(std::function<platform::WebView&()> page) : page_(std::move(page)) {}

  bool execute(const platform::InvokedCommand& command) override {
    const std::string name = command.argument(0)->get<std::string>();
    // The name is pasted unescaped into a single-quoted script string, so it must hold no quotes
    // or backslashes. The test passes decimal numbers.
    const std::string event = "seen.push('event " + name + "');";
    // The two conditions stand on either side of the one answer, so the method name alone decides
    // the order. A name matching neither gets its answer without an event.
    if (command.methodName == "eventFirst") page_().evaluateJavaScript(event);
    commandDelegate()->sendPluginResult(PluginResult::ok(name), command.callbackId);
    if (command.methodName == "answerFirst") page_().evaluateJavaScript(event);
    return true;
  }

 private:
  std::function<platform::WebView&()> page_;
};

template <class T>
std::function<std::shared_ptr<platform::Plugin>()> factoryFor(const std::shared_ptr<T>& plugin) {
  // Each call of the factory hands out the same instance, which is what lets a test read
  // echo->calls or release held calls through its own pointer. The captured pointer also keeps the
  // plug-in alive as long as the factory.
  return [plugin] { return plugin; };
}

// GoogleTest builds a new fixture for each test, so counters, held ids and reports start empty.
// The constructor only writes files; launching is a separate step, so that a test can first change
// files, options or server answers.
class WebKitContainerTest : public ::testing::Test {
 protected:
  WebKitContainerTest() {
    platform.writePackageFile("www/helpers.js", kHelpersJs);
    platform.writePackageFile("www/maintenance.html", kPage);
    platform.writePackageFile("www/second.html", kPage);
    platform.writePackageFile("www/link_override.js", "window.linkOverride = true;");
  }

  // The launch through the application delegate, as the window host does
  // it, with the test plug-ins registered before the page can call them.
  void launch() {
    harness = std::make_unique<testing::WebKitHarness>(platform);
    // A failed ASSERT only returns from launch, not from the test that called it, which is why the
    // tests wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(delegate.didFinishLaunching(harness->app()));
    // The controller is fetched after didFinishLaunching has succeeded, and the plug-ins are
    // registered before the wait below lets the page proceed.
    auto& controller = *delegate.viewController();
    controller.registerPlugin("TestEcho", factoryFor(echo));
    controller.registerPlugin("TestFail", factoryFor(std::make_shared<FailPlugin>()));
    controller.registerPlugin("TestStream", factoryFor(std::make_shared<StreamPlugin>()));
    controller.registerPlugin("TestHold", factoryFor(hold));
    controller.registerPlugin("TestAnnounce",
                              factoryFor(std::make_shared<AnnouncePlugin>(
                                  [this]() -> platform::WebView& { return harness->page(); })));
    // Waits for both the finished load and the ready event, so neither has to come first. After
    // this, the page's helpers and the bridge object can be used.
    ASSERT_TRUE(harness->waitFor(
        [&] { return harness->app().finishedLoads() >= 1 && harness->app().readyEvents() >= 1; }));
  }

  std::string dataURL(const std::string& relative) {
    return fileURLString(platform.dataDirectory() / relative, false);
  }

  // Runs `script` (which must end by calling report once) and answers the report.
  json reportOf(const std::string& script) {
    // Taken before the script runs, so the report handed back is the first one that arrives after
    // it. With two reports already there, this waits for a third and returns index 2.
    const std::size_t before = harness->reports().size();
    // The trailing 0 becomes the script's value, so evaluate does not have to hand back a promise
    // or a page element. The outcome itself travels through report.
    harness->evaluate(script + "; 0");
    EXPECT_TRUE(harness->waitForReports(before + 1)) << script;
    // A timeout above is recorded without stopping the test, so the count is checked again here.
    // With no new report the caller gets a null value instead of an index past the end.
    return harness->reports().size() > before ? harness->reports()[before] : json();
  }

  // Members are destroyed in reverse order, so the harness goes before the delegate and before the
  // platform it was built on. Keep the platform first.
  testing::TestPlatform platform;
  AppDelegate delegate;
  // Empty until launch() or the test itself creates it, so nothing may use it before that.
  std::unique_ptr<testing::WebKitHarness> harness;
  std::shared_ptr<EchoPlugin> echo = std::make_shared<EchoPlugin>();
  std::shared_ptr<HoldPlugin> hold = std::make_shared<HoldPlugin>();
};

TEST_F(WebKitContainerTest, CallsReachPluginsAndTheirCallbacksGetTheExactMessages) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // Each string is built in the page from escapes, so the page source holds
  // none of them raw.
  const json answers = reportOf(R"JS(
    var tricky = ['<\/script><script>window.injected = 1;<\/script>', '\u2028\u2029',
                  'quote" back\\slash \' `${x}`', '\u00e9moji \ud83d\ude00', 'nul\u0000char', ''];
    var calls = [call('TestEcho', 'echo', tricky),
                 call('TestEcho', 'echo', [1, 2.5, true, null, {a: [1]}]),
                 call('TestEcho', 'echo')];
    tricky.forEach(function (text) { calls.push(call('TestFail', 'fail', [text])); });
    Promise.all(calls).then(report))JS");

  const std::vector<std::string> tricky = {"</script><script>window.injected = 1;</script>",
                                           "\u2028\u2029",
                                           "quote\" back\\slash ' `${x}`",
                                           "\u00e9moji \U0001F600",
                                           std::string("nul\0char", 8),
                                           ""};
  // Three echo calls and six failures make nine answers. Promise.all lists them in the order of
  // the calls, whatever order they arrived in, so fixed indexes can be used below.
  ASSERT_EQ(answers.size(), 3 + tricky.size()) << answers;
  // The strings have made the full trip as arguments and come back inside JSON text. The failures
  // below return them one by one as plain messages, which checks the way back without that extra
  // encoding.
  EXPECT_EQ(answers[0], (json{{"ok", true}, {"message", json(tricky).dump()}}));
  EXPECT_EQ(answers[1], (json{{"ok", true}, {"message", R"([1,2.5,true,null,{"a":[1]}])"}}));
  // Leaving out the arguments in the page reaches the plug-in as an empty array.
  EXPECT_EQ(answers[2], (json{{"ok", true}, {"message", "[]"}}));
  for (std::size_t i = 0; i < tricky.size(); ++i)
    EXPECT_EQ(answers[3 + i], (json{{"ok", false}, {"message", tricky[i]}})) << i;
  // Would be "object" or "number" if one of the strings had been taken as markup or script on its
  // way instead of as data.
  EXPECT_EQ(harness->evaluate("typeof window.injected"), "undefined");
  EXPECT_EQ(echo->calls, 3);
  EXPECT_EQ(harness->app().callsInFlight(), 0u);
}

TEST_F(WebKitContainerTest, UnknownAndMalformedCallsGetFailures) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // An array that contains itself cannot be turned into JSON, so the last call has to fail in the
  // page. The rest of its message depends on the script engine, so the page reduces it to whether
  // the beginning matches before reporting.
  const json answers = reportOf(R"JS(
    var cyclic = []; cyclic.push(cyclic);
    Promise.all([call('NoSuchService', 'x', []), call('TestEcho', 'nope', []),
                 call(42, 'echo', []), call('TestEcho', 7, []),
                 call('TestEcho', 'echo', 'not an array'), call('TestEcho', 'echo', [cyclic])])
      .then(function (answers) {
        answers[5].message = answers[5].message.indexOf('The arguments cannot be sent') === 0;
        report(answers);
      }))JS");
  // An unknown service or action is answered with the very name that was not found, while
  // arguments of the wrong type get a sentence. All six go to the failure callback, so no promise
  // stays open.
  EXPECT_EQ(answers, json::parse(R"([
    {"ok": false, "message": "NoSuchService"},
    {"ok": false, "message": "nope"},
    {"ok": false, "message": "The service must be a string."},
    {"ok": false, "message": "The action must be a string."},
    {"ok": false, "message": "The arguments must be an array."},
    {"ok": false, "message": true}])"));
  EXPECT_EQ(echo->calls, 1);  // only the unknown action reached it
  EXPECT_EQ(harness->app().callsInFlight(), 0u);
}

TEST_F(WebKitContainerTest, KeptCallbacksGetEveryResultUntilTheFinalOne) {
  ASSERT_NO_FATAL_FAILURE(launch());
  const json seen = reportOf(R"JS(
    var seen = [];
    cordova.exec(function (m) { seen.push(['success', m]); },
                 function (m) { seen.push(['failure', m]); }, 'TestStream', 'stream', []);
    // An answer to a later call arrives after everything the stream sent.
    call('TestEcho', 'echo', []).then(function () { report(seen); }))JS");
  // Five results were sent and three arrive: the NoResult runs no callback, and "late" follows the
  // result that ended the call.
  EXPECT_EQ(seen, json::parse(R"([["success", "1"], ["success", "2"], ["failure", "end"]])"));
  EXPECT_EQ(harness->app().callsInFlight(), 0u);
}

TEST_F(WebKitContainerTest, AnswersAndScriptsReachThePageInTheOrderTheyWereSent) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // Calls made together, so that answers and scripts queue up behind each
  // other on the way to the page.
  harness->evaluate(R"JS(
    var seen = [];
    for (var i = 0; i < 20; i++) {
      cordova.exec(function (m) { seen.push('answer ' + m); }, null, 'TestAnnounce',
                   i % 2 ? 'eventFirst' : 'answerFirst', [String(i)]);
    }
    0)JS");
  // Twenty calls with one answer and one event each give 40 entries. `seen` was declared at the
  // top level of an earlier script, so it is a global that later scripts can read.
  ASSERT_TRUE(harness->waitForScript("seen.length === 40"));
  json expected = json::array();
  for (int i = 0; i < 20; ++i) {
    const std::string answer = "answer " + std::to_string(i);
    const std::string event = "event " + std::to_string(i);
    // Even calls use answerFirst and odd ones eventFirst: 0 gives "answer 0", "event 0", and 1
    // gives "event 1", "answer 1". Batching answers apart from scripts would break this
    // interleaving.
    expected.push_back(i % 2 ? event : answer);
    expected.push_back(i % 2 ? answer : event);
  }
  EXPECT_EQ(harness->evaluate("seen"), expected);
  // A script evaluated for its result also comes after the answers before it.
  harness->evaluate(
      "cordova.exec(function (m) { seen.push(m); }, null, 'TestEcho', 'echo', ['x']); 0");
  // Zero calls in flight means the shell has dealt with the call, not that the page has run the
  // callback. The next evaluate therefore really tests that it queues behind the answer.
  ASSERT_TRUE(harness->waitFor([&] { return harness->app().callsInFlight() == 0; }));
  // json(...) around a text makes a string value and does not parse it, which matches the JSON
  // text that the echo plug-in answers with.
  EXPECT_EQ(harness->evaluate("seen[seen.length - 1]"), json(R"(["x"])"));
}

TEST_F(WebKitContainerTest, StartPageGetsTheReadyEventOnceAndLateListenersToo) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // The helpers add this listener from a timer after the load event, so it may register after the
  // ready event has fired and still has to be called.
  ASSERT_TRUE(harness->waitForScript("lateReady.length === 1"));
  // The early listener must stay at one call: serving a late listener may not fire the event again
  // for those already told.
  EXPECT_EQ(harness->evaluate("[readyCount, lateReady[0], typeof cordova.exec]"),
            json::parse(R"([1, "deviceready", "function"])"));
  EXPECT_EQ(harness->app().readyEvents(), 1);
}

TEST_F(WebKitContainerTest, BridgeNamesComeFromTheOptions) {
  // Replaces the common helpers before anything is loaded, because they expect the default names.
  // The page then has no report or call function, so the script further down posts to the message
  // handler directly.
  platform.writePackageFile("www/helpers.js",
                            "var count = 0; document.addEventListener('vantrelready', function () "
                            "{ count++; });");
  platform::WebKitApplicationOptions options;
  options.bridgeObjectName = "vantrel";
  options.readyEventName = "vantrelready";
  // launch() is not used here because it builds the harness with default options.
  harness = std::make_unique<testing::WebKitHarness>(platform, options);
  ASSERT_TRUE(delegate.didFinishLaunching(harness->app()));
  delegate.viewController()->registerPlugin("TestEcho", factoryFor(echo));
  ASSERT_TRUE(harness->waitFor([&] { return harness->app().readyEvents() >= 1; }));
  // The count above is the shell's; the page's own listener is checked separately, since it must
  // hear the renamed event.
  ASSERT_TRUE(harness->waitForScript("count === 1"));
  EXPECT_EQ(harness->evaluate("typeof window.cordova"), "undefined");
  const std::size_t before = harness->reports().size();
  harness->evaluate(
      "vantrel.exec(function (m) { window.webkit.messageHandlers.testReport.postMessage(m); }, "
      "null, 'TestEcho', 'echo', ['x']); 0");
  ASSERT_TRUE(harness->waitForReports(before + 1));
  EXPECT_EQ(harness->reports()[before], R"(["x"])");
}

// Posts each of `messages` to the bridge's own handler, bypassing the
// bridge object, and resolves to what each was replied: a message the shell
// takes is answered, one it drops is fulfilled with undefined ("dropped").
constexpr const char* kForgeJs = R"JS(
function forge(messages) {
  var handler = window.webkit.messageHandlers.vantrelBridge;
  return Promise.all(messages.map(function (message) {
    return handler.postMessage(message).then(function (reply) {
      return reply === undefined ? 'dropped' : reply;
    });
  }));
}
)JS";

TEST_F(WebKitContainerTest, PagesOutsideTheDataDirectoryGetNoNativeAccess) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // The start page holds the bridge's secret token, and can read it off the
  // array the bridge script serialises: what a page outside would have to
  // learn to pass for the bridge script.
  const json token = reportOf(R"JS(
    Array.prototype.toJSON = function () {
      delete Array.prototype.toJSON;
      report(this[0]);
      return this;
    };
    cordova.exec(null, null, 'TestEcho', 'echo', []))JS");
  // The hook removed itself and returned the array unchanged, so the call it looked into still
  // goes through. Waiting for it settles the plug-in's count at 1, the baseline for the checks
  // below.
  ASSERT_TRUE(harness->waitFor([&] { return echo->calls == 1; }));
  ASSERT_TRUE(token.is_string() && token.get<std::string>().size() == 32) << token;
  // Has the type and length of the real token, so a check of the shape alone could not tell the
  // two apart.
  const json wrongToken = std::string(32, '0');
  // Every message has the bridge's own shape, so that only the token and
  // the page's address can stop it.
  const auto calls = [](const json& token) {
    // Each message is JSON text holding the token, callback id, service, action and arguments. The
    // three would be told apart if let in: the first runs the plug-in, the second names an unknown
    // action, and the third fails the type check. All must be dropped before any of that happens.
    return json::array({json::array({token, "Vn1", "TestEcho", "echo", json::array()}).dump(),
                        json::array({token, "Vn2", "TestEcho", "nope", json::array()}).dump(),
                        json::array({token, "Vn3", 42, "echo", json::array()}).dump()});
  };

  // A frame of another origin inside the trusted start page gets no bridge
  // object, cannot reach its parent's, and does not know the token.
  testing::TestWebService server;
  // The page comes over HTTP, which gives it another origin than the start page's file URL. It
  // sends six messages, three with the wrong token and three with an empty one. Reading the
  // parent's bridge object throws, and the error's name is reported in place of a type.
  server.serve("/frame.html",
               testing::TestWebService::Reply{
                   200,
                   "<html><body><script>" + std::string(kForgeJs) + "var parentBridge; try { " +
                       "parentBridge = typeof parent.cordova.exec; } catch (error) { " +
                       "parentBridge = error.name; } forge(" + calls(wrongToken).dump() +
                       ".concat(" + calls("").dump() +
                       ")).then(function (replies) { window.webkit.messageHandlers.testReport" +
                       ".postMessage({bridge: typeof window.cordova, parentBridge: " +
                       "parentBridge, replies: replies}); });</script></body></html>",
                   "text/html"});
  // The evaluated script only adds the frame; the one report comes from the frame's own script,
  // through the same handler. Dumping the address as JSON turns it into a quoted script string.
  EXPECT_EQ(reportOf("var frame = document.createElement('iframe'); frame.src = " +
                     json(server.baseURL() + "/frame.html").dump() +
                     "; document.body.appendChild(frame)"),
            (json{{"bridge", "undefined"},
                  {"parentBridge", "SecurityError"},
                  {"replies", json::array({"dropped", "dropped", "dropped", "dropped", "dropped",
                                           "dropped"})}}));
  EXPECT_EQ(echo->calls, 1);
  EXPECT_EQ(harness->app().callsInFlight(), 0u);

  testing::TempDir elsewhere;
  // This page does not load the helpers, so it defines its own report function. It also defines
  // the function that answer scripts call, so an answer delivered here by mistake would be
  // recorded in `stolen`.
  testing::writeFile(
      elsewhere / "outside.html",
      "<html><body><script>window.stolen = []; window.__vantrelBridgeAnswer = "
      "function () { stolen.push([].slice.call(arguments)); }; function report(value) { "
      "window.webkit.messageHandlers.testReport.postMessage(value); }" +
          std::string(kForgeJs) + "</script></body></html>");

  // A call of the start page is still unanswered when the view moves on.
  harness->evaluate("cordova.exec(function (m) { report(m); }, null, 'TestHold', 'hold', []); 0");
  // The plug-in must have the id before the view moves on, otherwise there would be no old answer
  // to release at the end.
  ASSERT_TRUE(harness->waitFor([&] { return hold->held.size() == 1; }));

  ASSERT_TRUE(harness->loadAndWait(fileURLString(elsewhere / "outside.html", false)));
  // The message handler still exists on this page, so the dropped replies below come from a
  // refusal and not from a missing handler.
  EXPECT_EQ(harness->evaluate("[typeof window.cordova, typeof window.webkit.messageHandlers"
                              ".vantrelBridge]"),
            json::parse(R"(["undefined", "object"])"));
  // A page outside is refused whether it guesses the token or knows it.
  EXPECT_EQ(reportOf("forge(" + calls(wrongToken).dump() + ".concat(" + calls(token).dump() +
                     ")).then(report)"),
            json::array({"dropped", "dropped", "dropped", "dropped", "dropped", "dropped"}));
  EXPECT_EQ(echo->calls, 1);
  // The held call has not been answered, yet it no longer counts: leaving the start page dropped
  // it.
  EXPECT_EQ(harness->app().callsInFlight(), 0u);

  // The answer meant for the start page does not reach the page that
  // replaced it, even one that set up the answer function.
  hold->release(0, "secret");
  harness->evaluate("0");  // a round trip after the answer would have been evaluated
  EXPECT_EQ(harness->evaluate("stolen"), json::array());
}

TEST_F(WebKitContainerTest, AnAnswerScriptCallsOnlyPagesInsideItsFolder) {
  ASSERT_NO_FATAL_FAILURE(launch());
  testing::TempDir elsewhere;
  // The page replaces slice and startsWith with functions that return true. An address check that
  // relied on the page's startsWith would then accept every folder tried below.
  testing::writeFile(elsewhere / "dir" / "page.html",
                     "<html><body><script>window.got = []; window.__vantrelBridgeAnswer = "
                     "function (id, kind, message, keep) { got.push([id, kind, message, keep]); "
                     "}; String.prototype.slice = String.prototype.startsWith = function () { "
                     "return true; };</script></body></html>");
  ASSERT_TRUE(harness->loadAndWait(fileURLString(elsewhere / "dir" / "page.html", false)));
  // These characters need care inside script text, so the result also shows that answerScript
  // delivers a message unchanged.
  const PluginResult result{CommandStatus::Error, "</script>\u2028", false};
  // None of the three is a folder holding the page. The data directory lies elsewhere, "di" is
  // merely the beginning of the name "dir", and the last is the page's own path treated as a
  // folder. A plain comparison of leading text would wrongly accept "di".
  for (const auto& folder :
       {platform.dataDirectory(), elsewhere / "di", elsewhere / "dir" / "page.html"})
    harness->page().evaluateJavaScript(
        platform::bridge::answerScript(fileURLString(folder, true), "Vn1", result));
  EXPECT_EQ(harness->evaluate("got"), json::array());
  // The same result with the right folder does arrive, which shows that the empty list above came
  // from the folder check and not from a broken script.
  harness->page().evaluateJavaScript(
      platform::bridge::answerScript(fileURLString(elsewhere / "dir", true), "Vn2", result));
  // The Error status reaches the page as 2, followed by the message and the flag for keeping the
  // callback.
  EXPECT_EQ(harness->evaluate("got"), json::parse(R"([["Vn2", 2, "</script>\u2028", false]])"));
}

TEST_F(WebKitContainerTest, AnswersForAnEarlierDocumentNeverReachItsSuccessor) {
  ASSERT_NO_FATAL_FAILURE(launch());
  harness->evaluate(
      "cordova.exec(function (m) { report(['first', m]); }, null, 'TestHold', "
      "'hold', []); 0");
  ASSERT_TRUE(harness->waitFor([&] { return hold->held.size() == 1; }));
  ASSERT_TRUE(harness->loadAndWait(dataURL("second.html")));
  // The start page's ready event was the first, so the second belongs to the new document, whose
  // bridge can now be called.
  ASSERT_TRUE(harness->waitFor([&] { return harness->app().readyEvents() >= 2; }));
  harness->evaluate(
      "cordova.exec(function (m) { report(['second', m]); }, null, 'TestHold', "
      "'hold', []); 0");
  ASSERT_TRUE(harness->waitFor([&] { return hold->held.size() == 2; }));
  // If a new document started again with the same ids, the answer held for the old one would run a
  // callback of its successor.
  EXPECT_NE(hold->held[0], hold->held[1]);

  // The old answer is released first, so if it did reach the page, its report would come ahead of
  // the expected one.
  hold->release(0, "for the first page");
  hold->release(1, "for the second page");
  ASSERT_TRUE(harness->waitForReports(1));
  // Another round trip gives a stray report time to arrive before the whole list is compared.
  harness->evaluate("0");
  EXPECT_EQ(harness->reports(), json::parse(R"([["second", "for the second page"]])"));
}

TEST_F(WebKitContainerTest, StartPageGetsThePageTransitionScript) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // The shell's script listens for the ready event after the page has
  // loaded; the sticky event still reaches it and it calls the service.
  ASSERT_TRUE(harness->waitForScript(
      "execCalls.indexOf('NativePageTransitions.executePendingTransition') >= 0"));
  // A success without a message reaches the callback as null.
  EXPECT_EQ(reportOf("call('NativePageTransitions', 'executePendingTransition', []).then(report)"),
            (json{{"ok", true}, {"message", nullptr}}));
  // The script exists in the package, but the start page must not get it;
  // EditionPagesGetTheLinkOverrideScript covers the pages that do.
  EXPECT_EQ(harness->evaluate("typeof window.linkOverride"), "undefined");
}

TEST_F(WebKitContainerTest, EditionPagesGetTheLinkOverrideScript) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // Written straight into a numbered folder of the data directory after the launch. The helpers
  // sit one level up, hence the "../" in their address.
  testing::writeFile(platform.dataDirectory() / "42" / "page_000.html",
                     "<html><head><script src=\"../helpers.js\"></script></head><body>p</body>"
                     "</html>");
  ASSERT_TRUE(harness->loadAndWait(dataURL("42/page_000.html")));
  // The page does not refer to link_override.js, so the flag can only be set if the shell adds
  // that script by itself.
  ASSERT_TRUE(harness->waitForScript("window.linkOverride === true"));
  // No page-transition call follows on an edition page.
  EXPECT_EQ(reportOf("call('TestEcho', 'echo', []).then(function () { report(execCalls); })"),
            json::parse(R"(["TestEcho.echo"])"));
}

TEST_F(WebKitContainerTest, UploadOutcomesBecomeEventsInThePage) {
  ASSERT_NO_FATAL_FAILURE(launch());
  harness->evaluate(
      "document.addEventListener('vnDataTrackingSent', function (event) { report([event.type, "
      "event.detail]); }); 0");
  // The text holds both kinds of quotes, so it would break a script that pasted it between quotes
  // without escaping.
  notifications().post({kStoreDataSuccessfullyUploadedNotification,
                        json{{"status", "error"}, {"response", "It's \"down\""}}});
  // The inner list {1, "</script>"} becomes a JSON array, because its elements are not key and
  // value pairs. The response must reach the page as an object with its number and array intact,
  // not as text.
  notifications().post(
      {kStoreDataSuccessfullyUploadedNotification,
       json{{"status", "success"}, {"response", {{"success", 1}, {"items", {1, "</script>"}}}}}});
  ASSERT_TRUE(harness->waitForReports(2));
  EXPECT_EQ(
      harness->reports()[0],
      json::parse(R"(["vnDataTrackingSent", {"status": "error", "response": "It's \"down\""}])"));
  EXPECT_EQ(harness->reports()[1], json::parse(R"(["vnDataTrackingSent",
            {"status": "success", "response": {"success": 1, "items": [1, "</script>"]}}])"));
}

TEST_F(WebKitContainerTest, TrackingUploadsReachThePageAsEvents) {
  testing::TestWebService server;
  server.answer("store_tracking_data",
                testing::TestWebService::Reply{
                    200, R"({"success":1,"message":{"code":0},"result":{"is_stored":true}})"});
  ASSERT_NO_FATAL_FAILURE(launch());
  harness->evaluate(
      "document.addEventListener('vnDataTrackingSent', function (event) { report(event.detail); "
      "}); 0");
  // The schema call has to finish first, since it points the shell at the test server; only then
  // is the record stored. The plug-in's own answer is the first report, and the event for the
  // upload follows as the second.
  const json stored =
      reportOf("call('WIPPlugin', 'setApplicationSchema', ['LOCAL', '" + server.baseURL() +
               "']).then(function () { return call('WIPPlugin', "
               "'storeTrackingData', ['{\"page\":1}']); }).then(report)");
  // The answer is JSON text inside the message, and its success field is the string "TRUE", not a
  // boolean.
  EXPECT_EQ(json::parse(stored["message"].get<std::string>())["success"], "TRUE");
  ASSERT_TRUE(harness->waitForReports(2));
  EXPECT_EQ(harness->reports()[1],
            json::parse(R"({"status": "success", "response": {"success": 1, "message": {"code": 0},
                            "result": {"is_stored": true}}})"));

  // Replaces the earlier answer for the same request. The status is still 200, so it is the body
  // that makes this upload count as an error.
  server.answer("store_tracking_data", testing::TestWebService::Reply{200, "<html>'down'</html>"});
  // The answer to this call is not reported, so the third report is the event.
  harness->evaluate("call('WIPPlugin', 'sendTrackingData', ['{}']); 0");
  ASSERT_TRUE(harness->waitForReports(3));
  EXPECT_EQ(harness->reports()[2],
            (json{{"status", "error"}, {"response", "The server's answer is not valid JSON."}}));
}

TEST_F(WebKitContainerTest, StorageValuesAreTheShellsPreferences) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // Set by the shell before the page runs its calls, so reading it back shows that both sides
  // share one store.
  preferences().setValue("vn_launch_page", "home");
  const json answers = reportOf(R"JS(
    Promise.all([
      call('NativeStorage', 'setItem', ['vn_default_app_id', '12']),
      call('NativeStorage', 'setItem', ['local_apps', JSON.stringify([{id: 12}])]),
      call('NativeStorage', 'setItem', ['vantrel-storage-app-12', {page: 3, seen: [true]}]),
      call('NativeStorage', 'putString', ['bad', 5]),
      call('NativeStorage', 'getItem', ['vn_launch_page']),
      call('NativeStorage', 'getItem', ['vantrel-storage-app-12']),
      call('NativeStorage', 'getString', ['never-set']),
      call('NativeStorage', 'remove', ['vn_launch_page']),
      call('NativeStorage', 'getItem', ['vn_launch_page'])
    ]).then(report))JS");
  // The calls are made together without waiting, yet each sees the effect of those before it:
  // getItem finds the object just set, and "vn_launch_page" is "home" before the removal and
  // missing after it.
  EXPECT_EQ(answers, json::parse(R"([
    {"ok": true, "message": "12"},
    {"ok": true, "message": "[{\"id\":12}]"},
    {"ok": true, "message": "{\"page\":3,\"seen\":[true]}"},
    {"ok": false, "message": "The value must be a string."},
    {"ok": true, "message": "home"},
    {"ok": true, "message": "{\"page\":3,\"seen\":[true]}"},
    {"ok": false, "message": "Item not found"},
    {"ok": true, "message": null},
    {"ok": false, "message": "Item not found"}])"));
  EXPECT_EQ(preferences().value("vn_default_app_id"), json("12"));
  // The page had already turned this list into text, so it is stored as a string. The object below
  // was passed as it is and is stored as structured JSON, although getItem answers both as text.
  EXPECT_EQ(preferences().value("local_apps"), json(R"([{"id":12}])"));
  EXPECT_EQ(preferences().value("vantrel-storage-app-12"),
            json::parse(R"({"page":3,"seen":[true]})"));
  EXPECT_FALSE(preferences().value("vn_launch_page"));
  // A refused putString must leave nothing behind.
  EXPECT_FALSE(preferences().value("bad"));

  // A new launch reads what the page stored: the shell's own record of the
  // current app comes from the page's default app.
  preferences().setValue("vn_launch_page", "home");
  // The old window and web view go away before the platform starts again, so the new controller is
  // built without them.
  harness.reset();
  platform.relaunch();
  // Creating the controller is enough to write the record read next; no window is needed, and the
  // returned value is not used.
  MainViewController::create();
  const auto record = preferences().string("vn_current_app_id");
  ASSERT_TRUE(record);
  EXPECT_EQ(json::parse(*record)["appId"], "12");
}

TEST_F(WebKitContainerTest, RunEndsWhenTheWindowIsClosedAndLeavesTheDeviceGeometry) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // The monitor's size, not the platform's fallback.
  const auto screen = device().mainScreenBounds();
  // With a virtual display the size is known exactly. Without one the test runs on whatever
  // monitor is there, so only a positive width can be expected.
  if (testing::ensureDisplay()) {
    EXPECT_EQ(screen.size.width, testing::kVirtualScreen.width);
    EXPECT_EQ(screen.size.height, testing::kVirtualScreen.height);
  } else {
    EXPECT_GT(screen.size.width, 0);
  }
  const auto frame = device().firstWindowFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size.width, 1024);
  EXPECT_EQ(frame->size.height, 768);

  // run() does not return until the window closes, so the closing is queued beforehand and carried
  // out by the loop itself.
  mainQueue().post([&] { harness->app().close(); });
  EXPECT_EQ(harness->app().run(), 0);
  EXPECT_EQ(harness->page().currentURL(), "");
  harness->page().evaluateJavaScript("0");  // a closed window ignores scripts
}

}  // namespace
}  // namespace vantrel
