#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/Export.h"
#include "platform/MainQueue.h"

namespace vantrel::platform {

// The main queue and main loop on the thread-default GLib main context of
// the thread that constructs it (the main thread). Posted tasks run in FIFO
// order, interleaved with I/O and timers of the same context.
class VANTREL_EXPORT GLibMainLoop final : public MainQueue, public MainLoop {
 public:
  GLibMainLoop();
  ~GLibMainLoop() override;
  GLibMainLoop(const GLibMainLoop&) = delete;
  GLibMainLoop& operator=(const GLibMainLoop&) = delete;

  void post(std::function<void()> task) override;
  void postDelayed(std::chrono::milliseconds delay, std::function<void()> task) override;
  std::size_t pendingTaskCount() const override;

  void run() override;
  void quit() override;
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::platform
