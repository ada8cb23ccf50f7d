#include "platform/LocalNotificationCenter.h"

#include <algorithm>

namespace vantrel::platform {

Subscription LocalNotificationCenter::addObserver(
    const std::string& name, std::function<void(const Notification&)> observer) {
  std::lock_guard lock(*mutex_);
  const std::uint64_t id = nextId_++;
  entries_->push_back(
      {id, name, std::make_shared<std::function<void(const Notification&)>>(std::move(observer))});
  // The subscription may outlive the centre: it holds the list, not the centre.
  std::weak_ptr<std::vector<Entry>> weakEntries = entries_;
  std::weak_ptr<std::mutex> weakMutex = mutex_;
  return Subscription([weakEntries, weakMutex, id] {
    auto entries = weakEntries.lock();
    auto mutex = weakMutex.lock();
    if (!entries || !mutex) return;
    std::lock_guard lock(*mutex);
    std::erase_if(*entries, [id](const Entry& e) { return e.id == id; });
  });
}

void LocalNotificationCenter::post(const Notification& notification) {
  // Observers run outside the lock, on a snapshot, so that they may
  // subscribe or cancel while being called.
  std::vector<std::shared_ptr<std::function<void(const Notification&)>>> observers;
  {
    std::lock_guard lock(*mutex_);
    for (const auto& entry : *entries_)
      if (entry.name == notification.name) observers.push_back(entry.observer);
  }
  for (const auto& observer : observers) (*observer)(notification);
}

}  // namespace vantrel::platform
