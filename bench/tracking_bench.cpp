// Records stored per second through the headless host: 1,000
// "storeTrackingData" calls (stored, not sent) written without waiting for
// their answers, with 10, 1,000 and 10,000 records already in the store.
// Every answer follows its record's durable write. Targets: at 10,000
// stored, at least half the rate at 10, and at least the rate of appending
// each record to a plain file and syncing it by itself, measured side by
// side in runs of their own (not in a quick run, which cannot hold that
// figure). Each figure is the median of its runs (75 for the growth row,
// 25 for the row against appends), each ratio the median of the runs' own
// ratios. The growth row's libraries lie in memory, the appends row's on
// the disk.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/KeyedArchive.h"
#include "support/BenchPlatform.h"
#include "support/Summary.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace vantrel;

namespace {

constexpr int kCalls = 1000;
constexpr int kAppends = 200;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tracking_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string recordText(int i) {
  return json{{"event", "page_view"},
              {"edition_id", 1200 + i % 7},
              {"page", i % 40},
              {"action_time", 1765650000.0 + i},
              {"tracking_hash", std::string(32, 'a' + i % 26)}}
      .dump();
}

void writeStore(const fs::path& file, int count) {
  std::vector<platform::keyed::Value> items;
  for (int i = 0; i < count; ++i) items.push_back(platform::keyed::Value::string(recordText(i)));
  const auto bytes =
      platform::keyed::archive(platform::keyed::Value::array(std::move(items)), nullptr);
  if (!bytes) die("cannot archive the starting store");
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << *bytes;
}

std::size_t storedCount(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto root = platform::keyed::unarchive(bytes, nullptr);
  if (!root || !root->isArray()) die("the store file does not read as an array");
  return root->items().size();
}

struct Shell {
  pid_t pid;
  int input;
  int output;
};

Shell startShell(const fs::path& shell, const fs::path& package, const fs::path& library) {
  int toShell[2], fromShell[2];
  if (pipe2(toShell, O_CLOEXEC) != 0 || pipe2(fromShell, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(toShell[0], 0);
    dup2(fromShell[1], 1);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 2);
    execl(shell.c_str(), shell.c_str(), "bridge", "--package", package.c_str(), "--library",
          library.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toShell[0]);
  close(fromShell[1]);
  return {pid, toShell[1], fromShell[0]};
}

// Reads answer lines until `count` of them satisfy `counts`.
void awaitAnswers(int fd, std::string& pending, int count,
                  const std::function<bool(const std::string&)>& counts) {
  char buffer[65536];
  int seen = 0;
  while (seen < count) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) die("the shell ended before answering");
    pending.append(buffer, static_cast<std::size_t>(got));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      if (counts(pending.substr(0, end))) ++seen;
      pending.erase(0, end + 1);
    }
  }
}

double recordsPerSecond(const fs::path& shell, const fs::path& package, const fs::path& root,
                        int alreadyStored) {
  const fs::path library = root / ("Library-" + std::to_string(alreadyStored));
  const fs::path store = library / "NoCloud" / "VantrelDataDir" / "wip_tracking_store.dat";
  writeStore(store, alreadyStored);
  const Shell child = startShell(shell, package, library);
  std::string pending;
  // The shell is up once it answers a first call.
  const std::string warmUp = R"({"id": "w", "action": "getIconBadgeNumber", "args": []})"
                             "\n";
  if (write(child.input, warmUp.data(), warmUp.size()) != static_cast<ssize_t>(warmUp.size()))
    die("write");
  awaitAnswers(child.output, pending, 1, [](const std::string& line) {
    return line.find("\"id\":\"w\"") != std::string::npos;
  });

  std::string calls;
  for (int i = 0; i < kCalls; ++i)
    calls += json{{"id", "s" + std::to_string(i)},
                  {"action", "storeTrackingData"},
                  {"args", {recordText(alreadyStored + i), false}}}
                 .dump() +
             "\n";
  const auto start = Clock::now();
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < calls.size();) {
      const ssize_t wrote = write(child.input, calls.data() + sent, calls.size() - sent);
      if (wrote <= 0) die("write");
      sent += static_cast<std::size_t>(wrote);
    }
  });
  awaitAnswers(child.output, pending, kCalls, [](const std::string& line) {
    return line.find("trackingHash") != std::string::npos;
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  close(child.input);
  int status = 0;
  waitpid(child.pid, &status, 0);
  close(child.output);
  if (storedCount(store) != static_cast<std::size_t>(alreadyStored + kCalls))
    die("the store does not hold every answered record");
  return kCalls / seconds;
}

// The anchor of the rate: kAppends records appended one by one to a plain
// file, each made durable (fdatasync) before the next, as a store that
// does not group its writes would. Fewer than kCalls: each costs a wait
// for the disk, and the rate is what counts.
double durableAppendsPerSecond(const fs::path& file) {
  fs::create_directories(file.parent_path());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot open " + file.string());
  const auto start = Clock::now();
  for (int i = 0; i < kAppends; ++i) {
    const std::string line = recordText(i) + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(fd) != 0)
      die("cannot append to " + file.string());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  fs::remove(file);
  return kAppends / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Every run has the same rounds: a round of 1,000 calls takes some 50 ms,
  // so one round's ratio strays far (0.5 to 0.95) and only many of them
  // hold the median. With 25 runs, the growth row's median moved by up to
  // 17 % between two runs of the benchmark; its runs are cheap, so it takes
  // three times as many.
  const bool quick = bench::quickMode(argc, argv);
  const int growthRuns = 75;
  const int diskRuns = 25;
  bench::BenchPlatform setup("tracking-bench");
  const fs::path shell =
      fs::canonical("/proc/self/exe").parent_path().parent_path() / "vantrel-shell";
  if (!fs::exists(shell)) die("vantrel-shell not built");
  recordsPerSecond(shell, setup.package(), setup.root() / "warm", 10);  // warm-up
  // Each measured run starts with nothing left to write back, since every
  // write ends in an fsync that would otherwise also wait for what came
  // before.
  const auto run = [&](const fs::path& folder, int alreadyStored) {
    ::sync();
    return recordsPerSecond(shell, setup.package(), folder, alreadyStored);
  };
  const std::vector<int> sizes{10, 1000, 10000};
  std::vector<std::vector<double>> figures(sizes.size());
  bench::PairedRounds growth, againstAppends;
  // The growth row is the store's own work, so its libraries lie in memory
  // where there is one: on a disk shared with builds each fsync's wait
  // swung the ratio from 0.56 to 0.80 between runs. Its runs come alone and
  // first, so that a quick run and a full one measure it the same way.
  const vantrel::testing::TempDir memory("tracking-bench", bench::memoryFolder());
  for (int i = 0; i < growthRuns; ++i) {
    std::vector<double> rate(sizes.size());
    // The sizes side by side, in an order that rotates, so that a drift
    // of the machine favours none.
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const std::size_t slot = (k + static_cast<std::size_t>(i)) % sizes.size();
      rate[slot] = run(memory.path() / ("run-" + std::to_string(i)), sizes[slot]);
      figures[slot].push_back(rate[slot]);
    }
    growth.add(rate.back(), rate.front());
  }
  // The row against synced appends is about the disk, so both its sides
  // stay there.
  if (!quick) {
    int store = 0;
    againstAppends = bench::PairedRounds::alternate(
        diskRuns,
        [&] { return run(setup.root() / ("store-" + std::to_string(store++)), sizes.back()); },
        [&] {
          ::sync();
          return durableAppendsPerSecond(setup.root() / "appends" / "records");
        });
  }
  using bench::median;
  for (std::size_t k = 0; k < sizes.size(); ++k)
    std::printf("storeTrackingData through the headless host, %d already stored: %.0f records/s\n",
                sizes[k], median(figures[k]));
  std::printf("rate at 10,000 stored vs 10: %.2f (median of %d runs' ratios:%s)\n", growth.ratio(),
              growth.rounds(), growth.each().c_str());
  if (!quick) {
    std::printf("each record appended to a file and synced by itself: %.0f records/s\n",
                againstAppends.anchor());
    std::printf("rate at 10,000 stored vs appends synced one by one: %.2f (median of %d runs:%s)\n",
                againstAppends.ratio(), againstAppends.rounds(), againstAppends.each().c_str());
  }
  bench::summary("tracking store, rate at 10,000 stored vs 10",
                 bench::format("%.0f records/s", growth.figure()),
                 bench::format("10 stored %.0f records/s", growth.anchor()), growth,
                 bench::atLeast(0.5));
  const std::string appendsName = "tracking store, rate at 10,000 stored vs synced appends";
  if (quick) {
    // The anchor waits for the disk once per record, and on a disk shared
    // with builds that wait swings tenfold from minute to minute: a few
    // runs cannot hold the figure, nine only its verdict.
    bench::notMeasured(appendsName, "not in a quick run: the disk's sync time swings tenfold",
                       bench::atLeast(1));
  } else {
    bench::summary(appendsName, bench::format("%.0f records/s", againstAppends.figure()),
                   bench::format("appends %.0f records/s", againstAppends.anchor()), againstAppends,
                   bench::atLeast(1));
  }
  return 0;
}
