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
// pipes; its log goes nowhere. Exits the process when it cannot be started.
class HeadlessShell {
 public:
  HeadlessShell(const std::filesystem::path& package, const std::filesystem::path& library);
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

  // The next line the shell writes, parsed; null at its end.
  nlohmann::json next();

  // Reads until the answer for `id`; answers its envelope.
  nlohmann::json answerTo(const std::string& id);

  // Its process, while it runs (for what /proc tells of it).
  pid_t pid() const { return pid_; }

  // Closes its input, waits for it to end, answers its peak RSS in MB.
  // Exits the process when the shell failed.
  double finish();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
  std::mutex writing_;
};

// Asks `shell` for "getDownloadInformation" every 10 ms from a thread of its
// own, as a page polling the download, and times each answer: the longest
// wait is the longest the shell's main loop kept a call waiting. The calls'
// ids begin with "p".
class Poller {
 public:
  static constexpr auto kEvery = std::chrono::milliseconds(10);

  explicit Poller(HeadlessShell& shell);
  ~Poller() { stop(); }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // When `line` answers one of the polls: how long it waited, in seconds,
  // until `readAt` (by default now).
  std::optional<double> waitOf(
      const nlohmann::json& line,
      std::chrono::steady_clock::time_point readAt = std::chrono::steady_clock::now());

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
