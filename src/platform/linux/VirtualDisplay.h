#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/Device.h"
#include "platform/Error.h"

namespace vantrel::platform {

// An X server without a screen (Xvfb) for a process that has no display:
// the window host and the web-view tests run on machines without one.
// While it lives, DISPLAY names it; it is stopped when the object goes, and
// by the kernel when the process that made it dies first.
class VirtualDisplay {
 public:
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // True when DISPLAY or WAYLAND_DISPLAY names a display.
  static bool processHasDisplay();

  // Starts Xvfb on a free display number, waits until it accepts
  // connections and points DISPLAY at it. Fails when Xvfb cannot be run.
  static std::unique_ptr<VirtualDisplay> start(Size screen, Error* error);

  // Starts one only when the process has no display: null then means either
  // that none was needed or that it failed (see `error`).
  static std::unique_ptr<VirtualDisplay> startIfNeeded(Size screen, Error* error);

  // ":N".
  const std::string& name() const { return name_; }

 private:
  VirtualDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}

  pid_t pid_;
  std::string name_;
};

}  // namespace vantrel::platform
