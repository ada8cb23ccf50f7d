#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/BackgroundQueue.h"
#include "platform/MainQueue.h"

namespace vantrel::platform {

// One worker thread, started with the first job and joined when the queue
// goes; answers go to `mainQueue`. Without a main queue, run() does the
// work and then `done` on the calling thread before it returns.
class ThreadBackgroundQueue final : public BackgroundQueue {
 public:
  explicit ThreadBackgroundQueue(std::shared_ptr<MainQueue> mainQueue);
  ~ThreadBackgroundQueue() override;
  ThreadBackgroundQueue(const ThreadBackgroundQueue&) = delete;
  ThreadBackgroundQueue& operator=(const ThreadBackgroundQueue&) = delete;

  void run(std::function<void()> work, std::function<void()> done) override;

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> done;
  };
  void drain();

  std::shared_ptr<MainQueue> mainQueue_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  // Read and cleared on the main thread only: answers posted after the
  // queue went find it false.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::thread thread_;
};

}  // namespace vantrel::platform
