#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vantrel::platform {

// Whether a server can be reached right now, asked without blocking the main
// loop.
class Reachability {
 public:
  virtual ~Reachability() = default;

  // Tries to open a TCP connection to the host and port of `url` (an http or
  // https URL; without a port, 80 or 443 by its scheme) and closes it at
  // once; no proxy is used and nothing is sent. `done` runs exactly once, on
  // the main thread, on a later turn: true when the connection opened; false
  // when `url` names no usable host, the name does not resolve, the
  // connection is refused, or none opens within `timeout`. `done` must not
  // throw. Main thread only.
  virtual void checkServer(const std::string& url, std::chrono::milliseconds timeout,
                           std::function<void(bool reachable)> done) = 0;
};

}  // namespace vantrel::platform
