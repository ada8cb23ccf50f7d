// Round trips per second through the web view's bridge: a page calls an
// echo plug-in with exec() in a loop, each call awaiting its answer. The
// anchor, measured in the same web view, is the bare transport: a separate
// script message handler that answers by evaluating a callback script, with
// no checks and no plug-in routing. The ratio is the share of the
// transport's speed the bridge keeps (target: at least 0.8).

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
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/VirtualDisplay.h"
#include "platform/linux/WebKitContainer.h"
#include "support/BenchPlatform.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vantrel;
using Clock = std::chrono::steady_clock;

constexpr int kTripsPerRound = 400;
constexpr int kRounds = 15;
constexpr std::chrono::seconds kWait{120};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bridge_roundtrip_bench: %s\n", what.c_str());
  std::exit(1);
}

using vantrel::bench::ScratchDir;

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
async function trips(kind, count) {
  var call = kind === 'bridge' ? viaBridge : viaRaw;
  for (var i = 0; i < count; i++) {
    var answer = await call(i);
    if (JSON.parse(answer)[0] !== i) throw new Error('wrong answer ' + answer);
  }
  window.webkit.messageHandlers.done.postMessage(kind);
}
</script></body></html>)HTML";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  Error error;
  auto display = platform::VirtualDisplay::startIfNeeded({1280, 1024}, &error);
  if (!display && !platform::VirtualDisplay::processHasDisplay())
    die("no display: " + error.description);

  ScratchDir scratch;
  write(scratch.path() / "package" / "Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>com.example.bench</string></dict></plist>\n");
  write(scratch.path() / "package" / "www" / "bench.html", kPage);

  platform::LinuxPlatformOptions options;
  options.package = scratch.path() / "package";
  options.library = scratch.path() / "Library";
  options.log = std::make_shared<QuietLog>();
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
    if (!application.presentRootViewController(controller)) die("no window");
    auto& loop = *made->loop;
    if (!loop.runUntil([&] { return application.readyEvents() > 0; }, kWait))
      die("the page did not get ready");

    const auto round = [&](const char* kind) {
      const int before = done;
      const auto start = Clock::now();
      application.pageView()->evaluateJavaScript("trips('" + std::string(kind) + "', " +
                                                 std::to_string(kTripsPerRound) + ")");
      if (!loop.runUntil([&] { return done > before; }, kWait))
        die(std::string("no end of the ") + kind + " round");
      const std::chrono::duration<double> took = Clock::now() - start;
      return kTripsPerRound / took.count();
    };

    round("bridge");  // warm-up: the plug-in, the page's code paths
    round("raw");
    std::vector<double> bridge;
    std::vector<double> raw;
    std::vector<double> ratios;
    for (int i = 0; i < kRounds; ++i) {
      // Pairs of neighbouring rounds, in alternating order, so that a drift
      // of the machine's load favours neither side.
      const bool bridgeFirst = i % 2 == 0;
      const double first = round(bridgeFirst ? "bridge" : "raw");
      const double second = round(bridgeFirst ? "raw" : "bridge");
      bridge.push_back(bridgeFirst ? first : second);
      raw.push_back(bridgeFirst ? second : first);
      ratios.push_back(bridge.back() / raw.back());
    }
    std::printf("bridge exec() round trips: %8.0f per second (median of %d rounds of %d)\n",
                median(bridge), kRounds, kTripsPerRound);
    std::printf("raw message round trips:   %8.0f per second (anchor)\n", median(raw));
    std::printf("bridge / raw:              %8.2f (median of the rounds' ratios; target >= 0.80)\n",
                median(ratios));
  }
  Context::install(nullptr);
  return 0;
}
