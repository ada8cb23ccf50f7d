#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vantrel::platform {

// Runs slow file work (fsyncs, moving a folder into place, removing a large
// file or tree) off the main thread, so that the main loop keeps answering
// while it runs.
class BackgroundQueue {
 public:
  virtual ~BackgroundQueue() = default;

  // Runs `work` on a worker thread of the platform layer, jobs one at a
  // time in the order given, then `done` on the main thread as a
  // main-queue task; both are destroyed on the main thread. `work` may use
  // only what is safe on any thread (the file system, values it owns),
  // never the main thread's objects. When the queue goes first, a running
  // job finishes, jobs not started are dropped, and no `done` runs. Main
  // thread only.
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
