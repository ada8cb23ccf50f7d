#pragma once

#include <memory>

#include "platform/Activity.h"
#include "platform/BackgroundQueue.h"
#include "platform/Export.h"
#include "platform/MainQueue.h"

namespace vantrel::platform {

// The background queue on one worker thread, started with the first job and
// joined when the queue goes. Answers go to `mainQueue`; each job holds an
// activity token of `activity` until its `done` has run.
class VANTREL_EXPORT ThreadBackgroundQueue final : public BackgroundQueue {
 public:
  ThreadBackgroundQueue(std::shared_ptr<MainQueue> mainQueue, ActivityCounter activity);
  ~ThreadBackgroundQueue() override;
  ThreadBackgroundQueue(const ThreadBackgroundQueue&) = delete;
  ThreadBackgroundQueue& operator=(const ThreadBackgroundQueue&) = delete;

  void run(std::function<void()> work, std::function<void()> done) override;

  struct Worker;

 private:
  std::shared_ptr<MainQueue> mainQueue_;
  ActivityCounter activity_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace vantrel::platform
