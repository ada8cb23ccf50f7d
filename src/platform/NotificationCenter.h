#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>

namespace vantrel::platform {

struct Notification {
  std::string name;
  std::any object;  // what the poster attached; its type is part of each name's contract
};

// Keeps an observer registered for as long as it lives.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::move(other.cancel_)) {
    other.cancel_ = nullptr;
  }
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::move(other.cancel_);
      other.cancel_ = nullptr;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (cancel_) cancel_();
    cancel_ = nullptr;
  }

 private:
  std::function<void()> cancel_;
};

// The process-wide notification centre: names to observers, any sender.
class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;

  // Registers `observer` for notifications named `name` from any sender.
  // The observer stays registered while the returned subscription lives.
  virtual Subscription addObserver(const std::string& name,
                                   std::function<void(const Notification&)> observer) = 0;

  // Calls every observer of the name synchronously, on the posting thread,
  // in the order they were added. Observers may add or cancel subscriptions.
  virtual void post(const Notification& notification) = 0;
};

}  // namespace vantrel::platform
