#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vantrel::platform {

// Work taken off the main thread, so that the main loop keeps turning while
// it runs: file work long enough to be felt, such as encoding a large file
// and writing it durably.
class BackgroundQueue {
 public:
  virtual ~BackgroundQueue() = default;

  // Runs `work` on a worker thread, one job at a time in the order given;
  // `work` is destroyed there, then `done` runs on the main thread as a
  // main-queue task and is destroyed there. `work` may touch only what it
  // holds and services documented as callable from any thread. The job
  // counts as work in flight until `done` has run. When the queue goes
  // first, the running job finishes, jobs not started are dropped, and no
  // `done` runs any more. Main thread only.
  virtual void run(std::function<void()> work, std::function<void()> done) = 0;
};

// Runs `work` on `queue` and hands its result to `done` on the main thread.
template <class Result>
void runInBackground(BackgroundQueue& queue, std::function<Result()> work,
                     std::function<void(Result)> done) {
  auto result = std::make_shared<std::optional<Result>>();
  queue.run([result, work = std::move(work)] { result->emplace(work()); },
            [result, done = std::move(done)] { done(std::move(**result)); });
}

}  // namespace vantrel::platform
