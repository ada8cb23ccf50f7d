// The cost of the persisted-data commands as the preferences grow (at
// 10,000 keys against 10 keys, in paired, alternating rounds of two
// libraries), and the rate of bridge calls through the headless host.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/WIPPlugin.h"
#include "support/BenchPlatform.h"
#include "support/Summary.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

class NullDelegate final : public vantrel::platform::CommandDelegate {
 public:
  void sendPluginResult(vantrel::platform::PluginResult, const std::string&) override { ++sent; }
  long sent = 0;
};

struct Bench {
  std::shared_ptr<vantrel::WIPPlugin> plugin = std::make_shared<vantrel::WIPPlugin>();
  std::shared_ptr<NullDelegate> delegate = std::make_shared<NullDelegate>();
  int id = 0;

  Bench() {
    plugin->setCommandDelegate(delegate);
    plugin->pluginInitialize();
  }
  void call(const std::string& action, json args) {
    vantrel::platform::InvokedCommand command;
    command.callbackId = "c" + std::to_string(++id);
    command.methodName = action;
    command.arguments = std::move(args);
    plugin->execute(command);
  }
};

// Microseconds per persistData + retrievePersistedData pair.
double persistCost(Bench& bench, int rounds) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    bench.call("persistData", json{"bench-key", i, true});
    bench.call("retrievePersistedData", json{"bench-key", true});
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

void fill(int count) {
  auto& prefs = vantrel::preferences();
  for (int i = static_cast<int>(prefs.allKeys().size()); i < count; ++i)
    if (!prefs.setValue("VantrelGlobal|filler" + std::to_string(i), i)) {
      std::fprintf(stderr, "filling the preferences failed\n");
      std::exit(1);
    }
}

double callsPerSecondThroughHost(const fs::path& shell, const fs::path& package,
                                 const fs::path& library, int calls) {
  const fs::path input = library.parent_path() / "calls.jsonl";
  {
    std::ofstream out(input);
    for (int i = 0; i < calls; ++i)
      out << "{\"id\": \"c" << i << "\", \"action\": \"getIconBadgeNumber\", \"args\": []}\n";
  }
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    freopen(input.c_str(), "r", stdin);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(shell.c_str(), shell.c_str(), "bridge", "--package", package.c_str(), "--library",
          library.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = vantrel::bench::quickMode(argc, argv);
  // Each side of a round is the fastest of a few batches of pairs.
  constexpr int kBatches = 3;
  const int pairsPerRound = 50;
  const int rounds = quick ? 15 : 31;
  const int hostCalls = quick ? 2000 : 20000;
  // Two libraries side by side, each with its own preferences and its own
  // plug-in: the rounds alternate between them, so that the disk's and the
  // machine's load fall on both alike.
  // In memory: every persistData ends in a sync of the preferences, and the
  // wait for a shared disk, the same at 10 keys as at 10,000, would decide
  // the figure and hide the cost that grows with the keys.
  vantrel::bench::BenchPlatform setup("bridge-bench", vantrel::bench::memoryFolder());
  vantrel::bench::BenchPlatform large("bridge-bench-large", vantrel::bench::memoryFolder());
  large.install();
  Bench largeBench;
  fill(10000);
  persistCost(largeBench, 50);  // warm-up
  setup.install();
  Bench bench;
  fill(10);
  persistCost(bench, 50);

  const auto persist = vantrel::bench::PairedRounds::alternate(
      rounds,
      [&] {
        large.makeCurrent();
        return vantrel::bench::fastestOf(kBatches,
                                         [&] { return persistCost(largeBench, pairsPerRound); });
      },
      [&] {
        setup.makeCurrent();
        return vantrel::bench::fastestOf(kBatches,
                                         [&] { return persistCost(bench, pairsPerRound); });
      });
  std::printf(
      "persistData+retrievePersistedData: %.1f us at 10 keys, %.1f us at 10,000 keys, ratio %.2f "
      "(median of %d paired rounds, each side the fastest of %d batches of %d:%s)\n",
      persist.anchor(), persist.figure(), persist.ratio(), persist.rounds(), kBatches,
      pairsPerRound, persist.each().c_str());
  vantrel::bench::summary("persistData+retrieve, 10,000 keys",
                          vantrel::bench::format("%.1f us", persist.figure()),
                          vantrel::bench::format("10 keys %.1f us", persist.anchor()), persist,
                          vantrel::bench::atMost(1.5));

  large.makeCurrent();
  // Sweeping the global scope with an empty key list goes through every key.
  const auto start = Clock::now();
  largeBench.call("deletePersistentData", json{"global", json::array()});
  std::printf("deletePersistentData(global, []) over 10,000 keys: %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  const fs::path shell =
      fs::canonical("/proc/self/exe").parent_path().parent_path() / "vantrel-shell";
  std::fflush(stdout);
  if (fs::exists(shell)) {
    const double startup =
        callsPerSecondThroughHost(shell, setup.package(), setup.root() / "HostLibrary", 1);
    const double rate =
        callsPerSecondThroughHost(shell, setup.package(), setup.root() / "HostLibrary", hostCalls);
    std::printf(
        "bridge calls through the headless host: %.0f calls/s (%d getIconBadgeNumber; a "
        "first-launch session with one call takes %.0f ms)\n",
        rate, hostCalls, 1000.0 / startup);
  }
  return 0;
}
