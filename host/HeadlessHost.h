#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/Container.h"
#include "platform/linux/LinuxPlatform.h"

namespace vantrel::host {

// Writes one JSON object per line to a stream, flushed at once so that a
// driving script sees each answer as it happens.
class JsonLineWriter {
 public:
  explicit JsonLineWriter(std::FILE* stream) : stream_(stream) {}
  void write(const nlohmann::ordered_json& line);

 private:
  std::FILE* stream_;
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
