#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/Device.h"
#include "platform/Error.h"

namespace vantrel::platform {

// An X server without a screen (Xvfb) for a process that has no display:
// the window host and the web-view tests run on machines without one.
// While it lives, DISPLAY names it and XAUTHORITY names a private file with
// its random cookie: only clients that can read that file (this process and
// its children) may connect. It is stopped when the object goes, and by the
// kernel when the process that made it dies first.
class VirtualDisplay {
 public:
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // True when DISPLAY or WAYLAND_DISPLAY names a display.
  static bool processHasDisplay();

  // Starts Xvfb on a free display number with a fresh cookie, waits until
  // it accepts connections and points DISPLAY and XAUTHORITY at it. Fails
  // when Xvfb cannot be run or the cookie cannot be written.
  static std::unique_ptr<VirtualDisplay> start(Size screen, Error* error);

  // Starts one only when the process has no display: null then means either
  // that none was needed or that it failed (see `error`).
  static std::unique_ptr<VirtualDisplay> startIfNeeded(Size screen, Error* error);

  // ":N".
  const std::string& name() const { return name_; }
  // The file with the cookie a client needs.
  const std::string& authorityFile() const { return authorityFile_; }

 private:
  VirtualDisplay(pid_t pid, std::string name, std::string authorityFile,
                 std::optional<std::string> previousAuthority)
      : pid_(pid),
        name_(std::move(name)),
        authorityFile_(std::move(authorityFile)),
        previousAuthority_(std::move(previousAuthority)) {}

  pid_t pid_;
  std::string name_;
  std::string authorityFile_;
  std::optional<std::string> previousAuthority_;
};

}  // namespace vantrel::platform
