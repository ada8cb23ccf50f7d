// Round trips per second through the web view's bridge: a page calls an
// echo plug-in with exec() in a loop, each call awaiting its answer. The
// anchor, measured in the same web view, is the faster of two bare
// transports with no checks and no plug-in routing: a script message
// answered by evaluating a callback script, and a script message answered
// through WebKitGTK's reply promise. The ratio is the share of the faster
// transport's speed the bridge keeps (target: at least 0.9).
//
// exec() answers through callbacks, so a page that awaits it wraps it in a
// promise that a callback resolves. Every form reaches the page's loop that
// same way, so that the figures compare transports and not the harness; the
// reply promise awaited as it is, with no callback, is printed for
// reference only.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/FileURL.h"
#include "platform/linux/base/LinuxPlatform.h"
#include "platform/linux/window/VirtualDisplay.h"
#include "platform/linux/window/WebKitContainer.h"
#include "support/BenchPlatform.h"
#include "support/Summary.h"

namespace {

using vantrel::bench::median;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vantrel;
using Clock = std::chrono::steady_clock;

constexpr int kTripsPerRound = 400;
constexpr int kRounds = 31;
constexpr std::chrono::seconds kWait{120};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bridge_roundtrip_bench: %s\n", what.c_str());
  std::exit(1);
}

using vantrel::testing::TempDir;

void write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Logs nothing: the figures are the output.
class QuietLog final : public platform::Log {
 public:
  void write(const std::string&) override {}
};

class EchoPlugin final : public platform::Plugin {
 public:
  bool execute(const platform::InvokedCommand& command) override {
    commandDelegate()->sendPluginResult(platform::PluginResult::ok(command.arguments.dump()),
                                        command.callbackId);
    return true;
  }
};

constexpr const char* kPage = R"HTML(<!DOCTYPE html><html><body><script>
var rawWaiting = null;
function rawAnswer(message) { var resolve = rawWaiting; rawWaiting = null; resolve(message); }
function viaBridge(i) {
  return new Promise(function (resolve, reject) {
    cordova.exec(resolve, reject, 'Echo', 'echo', [i, 'payload']);
  });
}
function viaRaw(i) {
  return new Promise(function (resolve) {
    rawWaiting = resolve;
    window.webkit.messageHandlers.rawEcho.postMessage(JSON.stringify([i, 'payload']));
  });
}
function viaReply(i) {
  return new Promise(function (resolve, reject) {
    window.webkit.messageHandlers.replyEcho.postMessage(JSON.stringify([i, 'payload']))
        .then(function (answer) { resolve(answer); }, reject);
  });
}
function viaReplyDirect(i) {
  return window.webkit.messageHandlers.replyEcho.postMessage(JSON.stringify([i, 'payload']));
}
var calls = {bridge: viaBridge, raw: viaRaw, reply: viaReply, direct: viaReplyDirect};
async function trips(kind, count) {
  var call = calls[kind];
  for (var i = 0; i < count; i++) {
    var answer = await call(i);
    if (JSON.parse(answer)[0] !== i) throw new Error('wrong answer ' + answer);
  }
  window.webkit.messageHandlers.done.postMessage(kind);
}
</script></body></html>)HTML";

}  // namespace

int main(int argc, char** argv) {
  // The full rounds take seconds, and fewer put the median on either side
  // of the target (0.88 quick against 0.95 full): a quick run makes them all.
  vantrel::bench::quickMode(argc, argv);
  const int tripsPerRound = kTripsPerRound;
  const int rounds = kRounds;
  Error error;
  auto display = platform::VirtualDisplay::startIfNeeded({1280, 1024}, &error);
  if (!display && !platform::VirtualDisplay::processHasDisplay())
    die("no display: " + error.description);

  TempDir scratch("bench");
  write(scratch.path() / "package" / "Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>com.example.bench</string></dict></plist>\n");
  write(scratch.path() / "package" / "www" / "bench.html", kPage);

  platform::LinuxPlatformOptions options;
  options.package = scratch.path() / "package";
  options.library = scratch.path() / "Library";
  options.log = std::make_shared<QuietLog>();
  options.networkServices = platform::makeNetworkServices;
  auto made = platform::makeLinuxPlatform(options, &error);
  if (!made) die("platform: " + error.description);
  Context::install(std::make_shared<Context>(made->services));

  {
    auto controller = std::make_shared<platform::ViewController>();
    controller->setWwwFolderName(fileURLString(scratch.path() / "package" / "www", true));
    controller->setStartPage("bench.html");
    controller->registerPlugin("Echo", [] { return std::make_shared<EchoPlugin>(); });

    platform::WebKitApplication application(*made, {});
    int done = 0;
    application.addScriptMessageHandler("done", [&](const std::string&) { ++done; });
    application.addScriptMessageHandler("rawEcho", [&](const std::string& text) {
      // The same work per message as the bridge's transport: read the JSON,
      // write the answer into a script.
      const json message = json::parse(text, nullptr, false);
      const std::string arguments = json::parse(message.get<std::string>()).dump();
      application.pageView()->evaluateJavaScript("rawAnswer(" + json(arguments).dump() + ")");
    });
    application.addScriptMessageHandlerWithReply("replyEcho", [](const std::string& text) {
      const json message = json::parse(text, nullptr, false);
      return json::parse(message.get<std::string>()).dump();
    });
    if (!application.presentRootViewController(controller)) die("no window");
    auto& loop = *made->loop;
    if (!loop.runUntil([&] { return application.readyEvents() > 0; }, kWait))
      die("the page did not get ready");

    const auto round = [&](const char* kind) {
      const int before = done;
      const auto start = Clock::now();
      application.pageView()->evaluateJavaScript("trips('" + std::string(kind) + "', " +
                                                 std::to_string(tripsPerRound) + ")");
      if (!loop.runUntil([&] { return done > before; }, kWait))
        die(std::string("no end of the ") + kind + " round");
      const std::chrono::duration<double> took = Clock::now() - start;
      return tripsPerRound / took.count();
    };

    const std::vector<std::string> kinds{"bridge", "raw", "reply", "direct"};
    for (const auto& kind : kinds) round(kind.c_str());  // warm-up: each form's code paths
    std::vector<std::vector<double>> rates(kinds.size());
    for (int i = 0; i < rounds; ++i) {
      // Neighbouring rounds of every form, in rotating order, so that a
      // drift of the machine's load favours none of them.
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        const std::size_t kind = (k + static_cast<std::size_t>(i)) % kinds.size();
        rates[kind].push_back(round(kinds[kind].c_str()));
      }
    }
    const double bridge = median(rates[0]);
    const double raw = median(rates[1]);
    const double reply = median(rates[2]);
    const double direct = median(rates[3]);
    // The anchor is one transport, the faster over all rounds; each round's
    // ratio is taken against it in the same round. Taking the faster of the
    // two in each round would pick whichever was lucky that round.
    const std::size_t anchor = reply > raw ? 2 : 1;
    vantrel::bench::PairedRounds paired;
    for (int i = 0; i < rounds; ++i)
      paired.add(rates[0][static_cast<std::size_t>(i)], rates[anchor][static_cast<std::size_t>(i)]);
    const double ratio = paired.ratio();
    std::printf("bridge exec() round trips:     %8.0f per second (median of %d rounds of %d)\n",
                bridge, rounds, tripsPerRound);
    std::printf("raw message, evaluated answer: %8.0f per second\n", raw);
    std::printf("raw message, reply promise:    %8.0f per second\n", reply);
    std::printf("reply promise awaited as it is, no callback: %.0f per second (reference)\n",
                direct);
    std::printf("bridge / faster raw:           %8.2f (median of the rounds' ratios:%s)\n", ratio,
                paired.each().c_str());
    std::printf("bridge / reply awaited as it is: %6.2f (reference)\n", bridge / direct);
    vantrel::bench::summary(
        "bridge round trip", vantrel::bench::format("%.0f/s", bridge),
        vantrel::bench::format("raw %s %.0f/s", anchor == 2 ? "reply" : "evaluated",
                               std::max(raw, reply)),
        paired, vantrel::bench::atLeast(0.9));
  }
  Context::install(nullptr);
  return 0;
}
