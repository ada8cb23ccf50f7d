/*
 * Keeps observers in one mutex-guarded list that posting reads and subscriptions edit: each
 * registration gets its own id, by which cancelling finds its entry.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/NotificationCenter.h"

namespace vantrel::platform {

// An in-process notification centre: observers are called synchronously on
// the posting thread.
class LocalNotificationCenter final : public NotificationCenter {
 public:
  Subscription addObserver(const std::string& name,
                           std::function<void(const Notification&)> observer) override;
  void post(const Notification& notification) override;

 private:
  struct Entry {
    std::uint64_t id;
    std::string name;
    // Shared so that a post's snapshot keeps the callable alive even if its entry is erased
    // meanwhile.
    std::shared_ptr<std::function<void(const Notification&)>> observer;
  };
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Entry>> entries_ = std::make_shared<std::vector<Entry>>();
  std::uint64_t nextId_ = 1;
};

}  // namespace vantrel::platform
