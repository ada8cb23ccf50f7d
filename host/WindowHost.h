#pragma once

#include <filesystem>
#include <optional>

#include "platform/linux/LinuxPlatform.h"

namespace vantrel::host {

struct WindowHostOptions {
  platform::Size windowSize{1024, 768};
  // Snapshot the settled start page here and exit instead of waiting for
  // the window to close.
  std::optional<std::filesystem::path> screenshot;
};

// Where a headless run writes its snapshot unless told.
inline const std::filesystem::path kDefaultScreenshot = "build/screenshot.png";

// The window host: the launch, then the web application in a window until
// it is closed. Without a display it starts a virtual one and takes a
// screenshot (`options.screenshot` or kDefaultScreenshot) instead. Installs
// the context on `platform` while it runs. Answers the process's exit
// status.
int runWindowHost(platform::LinuxPlatform& platform, WindowHostOptions options);

}  // namespace vantrel::host
