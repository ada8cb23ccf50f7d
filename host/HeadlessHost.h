#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Container.h"
#include "platform/linux/base/LinuxPlatform.h"

namespace vantrel::host {

// Writes one JSON object per line to a stream, in the order given, each
// flushed at once so that a driving script sees each answer as it happens.
// A thread of the writer's own writes them, so that a long answer or a
// reader that falls behind never holds the main loop; destroying the writer
// writes what is left first.
class JsonLineWriter {
 public:
  explicit JsonLineWriter(std::FILE* stream);
  ~JsonLineWriter();
  JsonLineWriter(const JsonLineWriter&) = delete;
  JsonLineWriter& operator=(const JsonLineWriter&) = delete;

  // Queues `line`. Any thread.
  void write(nlohmann::ordered_json line);
  // Queues the line that `compose` returns (without its newline), composed on
  // the writer's thread: for lines too long to compose on the caller's turn.
  // Any thread.
  void writeComposed(std::function<std::string()> compose);

 private:
  void writeLines();

  std::FILE* stream_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<std::string()>> lines_;
  bool closing_ = false;
  std::thread thread_;
};

// The container without a window: page loads and script evaluation are
// reported as JSON lines, and bridge calls arrive as JSON lines on standard
// input (see README, "The headless host").
class HeadlessApplication final : public platform::Application {
 public:
  HeadlessApplication(platform::LinuxPlatform& platform, std::chrono::milliseconds linger,
                      int inputFd, std::FILE* output);
  ~HeadlessApplication() override;

  bool presentRootViewController(
      const std::shared_ptr<platform::ViewController>& controller) override;
  int run() override;

  // Handles one input line (a bridge call or a page load).
  void handleLine(const std::string& line);

 private:
  class WebView;
  class Delegate;

  void load(const std::string& url);
  void onInputClosed();
  void finishWhenIdle();

  platform::LinuxPlatform& platform_;
  std::chrono::milliseconds linger_;
  int inputFd_;
  JsonLineWriter writer_;
  std::shared_ptr<platform::ViewController> controller_;
  std::shared_ptr<WebView> webView_;
  std::shared_ptr<Delegate> delegate_;
  // The page the calls come from: the last one asked to load.
  std::string pageURL_;
  bool inputClosed_ = false;
  std::shared_ptr<std::function<void()>> finishCheck_;
};

}  // namespace vantrel::host
