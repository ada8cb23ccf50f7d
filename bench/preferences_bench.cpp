// Cost of the preferences store as it fills up: a write and a read of one key
// beside 10 and beside 10,000 other keys, and one batch removal of 10,000
// keys. Figures are printed as ratios against the 10-key anchor measured in
// the same run, so that they compare across machines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/base/SqlitePreferences.h"
#include "support/BenchPlatform.h"
#include "support/Summary.h"

namespace {

using vantrel::bench::median;

namespace fs = std::filesystem;
using vantrel::platform::SqlitePreferences;
using Clock = std::chrono::steady_clock;

constexpr int kSmall = 10;
constexpr int kLarge = 10000;
constexpr int kOpsPerRound = 200;
constexpr int kBatches = 3;
constexpr int kRounds = 61;
constexpr int kRemoveRounds = 3;
constexpr int kUntimedOpsPerRound = 50;
// With --quick: fewer rounds, the same store sizes.
constexpr int kQuickOpsPerRound = 200;
constexpr int kQuickRounds = 31;
constexpr int kQuickRemoveRounds = 1;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "preferences_bench: %s\n", what.c_str());
  std::exit(1);
}

using vantrel::testing::TempDir;

std::unique_ptr<SqlitePreferences> openStore(const fs::path& path) {
  vantrel::Error error;
  auto store = SqlitePreferences::open(path, &error);
  if (store == nullptr) die("open failed: " + error.description);
  return store;
}

std::string keyName(int i) { return "library.item." + std::to_string(i); }

// A value shaped like what the application keeps: a small object.
nlohmann::json sampleValue(int i) {
  return {{"id", i}, {"title", "Volume " + std::to_string(i)}, {"progress", 0.25}};
}

std::vector<std::string> fill(SqlitePreferences& store, int count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (int i = 0; i < count; ++i) {
    keys.push_back(keyName(i));
    if (!store.setValue(keys.back(), sampleValue(i))) die("fill failed");
  }
  return keys;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Microseconds for one setValue followed by one value of the same key. A
// few untimed operations first: the rounds switch between the stores, and
// the first operations after a switch find the other store's pages in the
// caches, which one store in use never meets.
double setAndReadRound(SqlitePreferences& store, int round, int ops) {
  const std::string key = "probe";
  const auto setAndRead = [&](int i) {
    if (!store.setValue(key, sampleValue(round * ops + i))) die("setValue failed");
    if (!store.value(key)) die("value missing");
  };
  for (int i = 0; i < kUntimedOpsPerRound; ++i) setAndRead(i);
  auto start = Clock::now();
  for (int i = 0; i < ops; ++i) setAndRead(i);
  return secondsSince(start) * 1e6 / ops;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = vantrel::bench::quickMode(argc, argv);
  const int ops = quick ? kQuickOpsPerRound : kOpsPerRound;
  const int rounds = quick ? kQuickRounds : kRounds;
  const int removals = quick ? kQuickRemoveRounds : kRemoveRounds;
  TempDir scratch("bench");
  auto small = openStore(scratch.path() / "small.db");
  auto large = openStore(scratch.path() / "large.db");
  fill(*small, kSmall);
  fill(*large, kLarge);

  // Rounds alternate between the two stores, in alternating order, so that
  // drift in the machine's speed falls on both alike; the median of the
  // rounds' ratios discards the odd slow round.
  setAndReadRound(*small, 0, ops);  // warm-up
  setAndReadRound(*large, 0, ops);
  int round = 0;
  // Each side of a round is the fastest of a few batches.
  const auto perOp = vantrel::bench::PairedRounds::alternate(
      rounds,
      [&] {
        ++round;
        return vantrel::bench::fastestOf(kBatches,
                                         [&] { return setAndReadRound(*large, round, ops); });
      },
      [&] {
        return vantrel::bench::fastestOf(kBatches,
                                         [&] { return setAndReadRound(*small, round, ops); });
      });
  const double smallPerOp = perOp.anchor();
  const double largePerOp = perOp.figure();

  std::vector<double> removeRounds;
  std::vector<double> loadRounds;
  for (int round = 0; round < removals; ++round) {
    const fs::path path = scratch.path() / ("remove-" + std::to_string(round) + ".db");
    std::vector<std::string> keys;
    {
      auto store = openStore(path);
      keys = fill(*store, kLarge);
    }
    auto loadStart = Clock::now();
    auto store = openStore(path);
    loadRounds.push_back(secondsSince(loadStart) * 1e3);
    if (store->allKeys().size() != static_cast<std::size_t>(kLarge)) die("load lost keys");

    auto start = Clock::now();
    if (!store->removeValues(keys)) die("removeValues failed");
    removeRounds.push_back(secondsSince(start) * 1e3);
    if (!store->allKeys().empty()) die("removeValues left keys");
  }
  const double removeMs = median(removeRounds);
  const double loadMs = median(loadRounds);

  const double ratio = perOp.ratio();
  std::printf("preferences: setValue+value, 10 other keys:      %8.2f us/op (anchor)\n",
              smallPerOp);
  std::printf("preferences: setValue+value, 10,000 other keys:  %8.2f us/op\n", largePerOp);
  std::printf(
      "preferences: removeValues of 10,000 keys:        %8.2f ms (%.2f us/key, %.3fx anchor)\n",
      removeMs, removeMs * 1e3 / kLarge, removeMs * 1e3 / kLarge / smallPerOp);
  std::printf("preferences: open with 10,000 keys:              %8.2f ms\n", loadMs);
  std::printf(
      "preferences: per-op ratio 10,000 / 10 keys:      %8.3f (median of %d paired rounds:%s)\n",
      ratio, perOp.rounds(), perOp.each().c_str());
  vantrel::bench::summary(
      "preferences store, 10,000 keys", vantrel::bench::format("%.2f us/op", largePerOp),
      vantrel::bench::format("10 keys %.2f us/op", smallPerOp), perOp, vantrel::bench::atMost(1.5));
  return 0;
}
