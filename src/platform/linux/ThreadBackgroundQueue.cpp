#include "platform/linux/ThreadBackgroundQueue.h"

#include <utility>

namespace vantrel::platform {

ThreadBackgroundQueue::ThreadBackgroundQueue(std::shared_ptr<MainQueue> mainQueue)
    : mainQueue_(std::move(mainQueue)) {}

ThreadBackgroundQueue::~ThreadBackgroundQueue() {
  *alive_ = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Jobs never started are let go here, on the main thread.
}

void ThreadBackgroundQueue::run(std::function<void()> work, std::function<void()> done) {
  if (!mainQueue_) {
    work();
    done();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(work), std::move(done)});
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { drain(); });
  wake_.notify_one();
}

void ThreadBackgroundQueue::drain() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.work();
    // The job goes back whole, so that what it holds is destroyed on the
    // main thread; when nobody waits any more, `done` is not run.
    mainQueue_->post([job = std::move(job), alive = alive_]() mutable {
      if (*alive) job.done();
    });
  }
}

}  // namespace vantrel::platform
