#pragma once

#include "platform/Reachability.h"

namespace vantrel::platform {

// Asks with GIO's asynchronous socket client on the GLib main context that
// is thread-default when checkServer is called (the main thread's): name
// resolution and connecting run off the loop, the answer comes back on it.
class GioReachability final : public Reachability {
 public:
  void checkServer(const std::string& url, std::chrono::milliseconds timeout,
                   std::function<void(bool reachable)> done) override;
};

}  // namespace vantrel::platform
