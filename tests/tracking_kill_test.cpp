// The tracking store survives a shell killed at any moment: a headless
// shell stores records in a burst and is killed with SIGKILL at random
// moments; the file must always read, hold every record whose answer came
// out, and hold none twice. A kill cannot tell whether the file was synced
// (the page cache outlives the process): tracking_test checks that through
// the fault layer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "platform/KeyedArchive.h"
#include "support/BuildPaths.h"
#include "support/HostPackage.h"
#include "support/TempDir.h"

namespace vantrel {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Shell {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

Shell startShell(const std::filesystem::path& package, const std::filesystem::path& library) {
  int toShell[2];
  int fromShell[2];
  if (::pipe2(toShell, O_CLOEXEC) != 0 || ::pipe2(fromShell, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(toShell[0], 0);
    ::dup2(fromShell[1], 1);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 2);
    ::execl(vantrel::testing::shellBinary(), vantrel::testing::shellBinary(), "bridge", "--package",
            package.c_str(), "--library", library.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(toShell[0]);
  ::close(fromShell[1]);
  return {pid, toShell[1], fromShell[0]};
}

// Reads the shell's output lines until `until` passes, the output ends or
// `onLine` answers false for one.
void readLines(int fd, std::string& pending, Clock::time_point until,
               const std::function<bool(const std::string&)>& onLine) {
  char buffer[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd watch{fd, POLLIN, 0};
    const int timeout = until == Clock::time_point::max() ? -1 : std::max<int>(0, left.count());
    if (::poll(&watch, 1, timeout) <= 0) return;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const bool more = onLine(pending.substr(0, end));
      pending.erase(0, end + 1);
      if (!more) return;
    }
  }
}

TEST(TrackingKillTest, EveryAnsweredRecordSurvivesASigkillAndNoneIsThereTwice) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::TempDir dir;
  const auto package = dir.path() / "package";
  const auto library = dir.path() / "Library";
  testing::writeHostPackage(package, "com.example.kill");
  const auto store = library / "NoCloud" / "VantrelDataDir" / "wip_tracking_store.dat";

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::uniform_int_distribution<int> killAfterMs(0, 400);
  constexpr int kRounds = 8;
  constexpr int kBurst = 3000;

  // (hash, record number) of every answer that came out of a shell.
  std::set<std::pair<std::string, int>> answered;
  int next = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Shell shell = startShell(package, library);
    ASSERT_GT(shell.pid, 0);
    const int first = next;
    next += kBurst;
    std::thread writer([input = shell.input, first] {
      for (int i = first; i < first + kBurst; ++i) {
        const json call = {{"id", std::to_string(i)},
                           {"action", "storeTrackingData"},
                           {"args", {json{{"i", i}}.dump(), false}}};
        const std::string line = call.dump() + "\n";
        if (::write(input, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      }
      ::close(input);
    });

    std::string pending;
    const auto collect = [&](const std::string& line) {
      const json answer = json::parse(line, nullptr, false);
      if (!answer.is_object() || !answer.contains("id") || !answer["message"].is_string())
        return true;
      const json envelope = json::parse(answer["message"].get<std::string>(), nullptr, false);
      if (envelope.is_object() && envelope.contains("trackingHash"))
        answered.insert({envelope["trackingHash"].get<std::string>(),
                         std::stoi(answer["id"].get<std::string>())});
      return true;
    };
    // The kill comes at a random moment after the shell has started up, while
    // records are arriving, being written and answered.
    readLines(shell.output, pending, Clock::now() + std::chrono::seconds(30),
              [](const std::string&) { return false; });
    readLines(shell.output, pending, Clock::now() + std::chrono::milliseconds(killAfterMs(random)),
              collect);
    ::kill(shell.pid, SIGKILL);
    int status = 0;
    ::waitpid(shell.pid, &status, 0);
    writer.join();
    // Answers written before the kill still count.
    readLines(shell.output, pending, Clock::time_point::max(), collect);
    ::close(shell.output);

    if (!std::filesystem::exists(store)) {
      EXPECT_TRUE(answered.empty());
      continue;
    }
    Error error;
    const auto root = platform::keyed::unarchive(testing::readFile(store), &error);
    ASSERT_TRUE(root) << error.description;
    ASSERT_TRUE(root->isArray());
    std::set<std::string> texts;
    std::set<std::pair<std::string, int>> kept;
    for (const auto& item : root->items()) {
      ASSERT_TRUE(item.isString());
      EXPECT_TRUE(texts.insert(item.asString()).second) << "stored twice: " << item.asString();
      const json record = json::parse(item.asString());
      kept.insert({record["tracking_hash"].get<std::string>(), record["i"].get<int>()});
    }
    for (const auto& entry : answered)
      EXPECT_TRUE(kept.count(entry)) << "answered but lost: record " << entry.second;
  }
  EXPECT_FALSE(answered.empty()) << "no round got as far as an answer";
}

}  // namespace
}  // namespace vantrel
