#include "platform/linux/base/ThreadBackgroundQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/MainThread.h"

namespace vantrel::platform {

namespace {

struct Job {
  std::function<void()> work;
  std::function<void()> done;
  // Made and released on the main thread: the job travels back there whole.
  ActivityToken activity;
};

}  // namespace

struct ThreadBackgroundQueue::Worker {
  explicit Worker(std::shared_ptr<MainQueue> queue) : mainQueue(std::move(queue)) {
    thread = std::thread([this] { loop(); });
  }

  ~Worker() {
    *alive = false;
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    thread.join();
    // Jobs never started are let go here, on the main thread.
  }

  void add(std::unique_ptr<Job> job) {
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
  }

  void loop() {
    for (;;) {
      std::unique_ptr<Job> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job->work();
      job->work = nullptr;
      // Moved into the task, so that nothing of the job is left to be
      // destroyed on this thread.
      mainQueue->post([alive = alive, job = std::shared_ptr<Job>(std::move(job))] {
        if (*alive) job->done();
      });
    }
  }

  std::shared_ptr<MainQueue> mainQueue;
  // Read and cleared on the main thread only: answers that arrive after the
  // queue went find it false.
  const std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::unique_ptr<Job>> jobs;
  bool stopping = false;
  std::thread thread;
};

ThreadBackgroundQueue::ThreadBackgroundQueue(std::shared_ptr<MainQueue> mainQueue,
                                             ActivityCounter activity)
    : mainQueue_(std::move(mainQueue)), activity_(std::move(activity)) {}

ThreadBackgroundQueue::~ThreadBackgroundQueue() = default;

void ThreadBackgroundQueue::run(std::function<void()> work, std::function<void()> done) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  if (!worker_) worker_ = std::make_unique<Worker>(mainQueue_);
  worker_->add(std::make_unique<Job>(Job{std::move(work), std::move(done), activity_.begin()}));
}

}  // namespace vantrel::platform
