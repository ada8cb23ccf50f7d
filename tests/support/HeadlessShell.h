#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::bench {

// `vantrel-shell bridge` as a child with its standard input and output on
// pipes; its log goes nowhere, or with `readLog` to a pipe of its own read
// by nextLogLine. Exits the process when it cannot be started.
class HeadlessShell {
 public:
  HeadlessShell(const std::filesystem::path& package, const std::filesystem::path& library,
                bool readLog = false);
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // Writes one call; any thread.
  void send(const nlohmann::json& call);

  // The next line the shell writes, not parsed, and when it was read;
  // nothing at its end. For answers too large to parse while timing.
  struct Line {
    std::string text;
    std::chrono::steady_clock::time_point readAt;
  };
  std::optional<Line> nextLine();

  // The next line of the shell's log as it is read; nothing at its end or
  // when the log is not read. The shell writes its log as it goes, from
  // the thread that does the work (the main loop for a call's first line),
  // so a line's time says when that work ran. Read it from a thread of its
  // own: a log left unread would hold the shell.
  std::optional<Line> nextLogLine();

  // The next line the shell writes, parsed; null at its end.
  nlohmann::json next();

  // Reads until the answer for `id`; answers its envelope.
  nlohmann::json answerTo(const std::string& id);

  // Its process, while it runs (for what /proc tells of it).
  pid_t pid() const { return pid_; }

  // Closes its input, waits for it to end, answers its peak RSS in MB.
  // Exits the process when the shell failed.
  double finish();

  ~HeadlessShell();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
  FILE* log_ = nullptr;
  std::mutex writing_;
};

// Asks `shell` for "getDownloadInformation" every 10 ms from a thread of its
// own, as a page polling the download, and times each answer. The calls'
// ids begin with "p". An answer's wait includes the time the shell's output
// spends on the answers before it (a long one takes a while to write and
// read); the wait until the shell's log says the main loop took the call
// up (pickupOf) is the main loop's alone.
class Poller {
 public:
  static constexpr auto kEvery = std::chrono::milliseconds(10);
  // The start of the log line that names a poll.
  static constexpr const char* kLogMark = "bench-poll-";

  explicit Poller(HeadlessShell& shell);
  ~Poller() { stop(); }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // When `line` answers one of the polls: how long it waited, in seconds,
  // until `readAt` (by default now).
  std::optional<double> waitOf(
      const nlohmann::json& line,
      std::chrono::steady_clock::time_point readAt = std::chrono::steady_clock::now());

  // When `logLine` (from HeadlessShell::nextLogLine) names one of the polls:
  // how long the main loop kept it waiting, in seconds.
  std::optional<double> pickupOf(const HeadlessShell::Line& logLine);

  // How long the `n`th poll (counted from 0) waited until `at`, in seconds.
  std::optional<double> waitOf(std::size_t n, std::chrono::steady_clock::time_point at);

  // Sends no further poll; answers to those sent may still come.
  void stop();

 private:
  HeadlessShell& shell_;
  std::atomic<bool> done_{false};
  std::mutex timesMutex_;
  std::vector<std::chrono::steady_clock::time_point> sentAt_;
  std::thread thread_;
};

}  // namespace vantrel::bench
