#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace vantrel::platform {

// Work posted to the main thread. Every callback of the core (bridge calls,
// transfer callbacks, timers, completion notices) runs on this one thread.
class MainQueue {
 public:
  virtual ~MainQueue() = default;

  // Runs `task` on the main thread on a later turn of the loop, after the
  // tasks posted before it. May be called from any thread.
  virtual void post(std::function<void()> task) = 0;

  // Runs `task` on the main thread once `delay` has passed. Main thread only.
  virtual void postDelayed(std::chrono::milliseconds delay, std::function<void()> task) = 0;

  // Number of posted and delayed tasks that have not run yet. Main thread only.
  virtual std::size_t pendingTaskCount() const = 0;
};

// The main loop that drives the main queue, transfers and input watches.
class MainLoop {
 public:
  virtual ~MainLoop() = default;

  // Runs until quit() is called. Main thread only.
  virtual void run() = 0;

  // Makes run() return after the current callback. Main thread only.
  virtual void quit() = 0;

  // Runs the loop until `done` answers true or `timeout` passes; answers
  // whether `done` became true. For hosts and tests. Main thread only.
  virtual bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) = 0;
};

}  // namespace vantrel::platform
