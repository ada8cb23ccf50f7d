#pragma once

#include <memory>
#include <utility>

#include "platform/MainThread.h"

namespace vantrel {

// Marks one piece of work in flight (a running asynchronous command, a
// transfer) for as long as it lives. Main thread only.
class ActivityToken {
 public:
  ActivityToken() = default;
  explicit ActivityToken(std::shared_ptr<int> counter) : counter_(std::move(counter)) {
    VANTREL_CHECK_ON_MAIN_THREAD();
    if (counter_) ++*counter_;
  }
  ActivityToken(ActivityToken&& other) noexcept = default;
  ActivityToken& operator=(ActivityToken&& other) noexcept {
    if (this != &other) {
      release();
      counter_ = std::move(other.counter_);
    }
    return *this;
  }
  ActivityToken(const ActivityToken&) = delete;
  ActivityToken& operator=(const ActivityToken&) = delete;
  ~ActivityToken() { release(); }

 private:
  void release() {
    if (!counter_) return;
    VANTREL_CHECK_ON_MAIN_THREAD();
    --*counter_;
    counter_.reset();
  }
  std::shared_ptr<int> counter_;
};

// Counts the work in flight, so that hosts can wait for it to drain before
// they end. Copies share one count: the host hands a copy to each service
// that starts work (the URL loader) and to each that waits for quiet (the
// web view). Main thread only.
class ActivityCounter {
 public:
  // Marks work in flight for as long as the token lives.
  ActivityToken begin() const { return ActivityToken(count_); }
  // Live tokens.
  int count() const {
    VANTREL_CHECK_ON_MAIN_THREAD();
    return *count_;
  }

 private:
  std::shared_ptr<int> count_ = std::make_shared<int>(0);
};

}  // namespace vantrel
