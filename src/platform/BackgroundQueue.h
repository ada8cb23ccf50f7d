#pragma once

#include <functional>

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
  // first, the running job finishes and jobs not started are dropped, their
  // `done` uncalled. Main thread only.
  virtual void run(std::function<void()> work, std::function<void()> done) = 0;
};

}  // namespace vantrel::platform
