#pragma once

#include <filesystem>
#include <optional>

#include "platform/linux/base/LinuxPlatform.h"

namespace vantrel::host {

struct WindowHostOptions {
  // The window's size in pixels; by default the size it had when it last
  // closed (1024x768 the first time).
  std::optional<platform::Size> windowSize;
  // Snapshot the settled start page here and exit instead of waiting for
  // the window to close.
  std::optional<std::filesystem::path> screenshot;
  // Let the page take screenshots into this folder and end the run itself
  // (see ScreenshotPlugin): a scripted tour instead of the start page's
  // snapshot.
  std::optional<std::filesystem::path> screenshotFolder;
  // `run --dev`: live reload of www/, the page's console on standard error,
  // the inspector on F12.
  bool developerMode = false;
};

// Where a headless run writes its snapshot unless told.
inline const std::filesystem::path kDefaultScreenshot = "build/screenshot.png";

// The window host: the launch, then the web application in a window until
// it is closed. Without a display it starts a virtual one and takes a
// screenshot (`options.screenshot` or kDefaultScreenshot) instead, unless
// the page takes its own (`options.screenshotFolder`). Installs
// the context on `platform` while it runs. Answers the process's exit
// status.
int runWindowHost(platform::LinuxPlatform& platform, WindowHostOptions options);

// The window host is a module of its own (kWindowHostModule, beside the
// executable) so that a headless launch loads none of the window's
// toolkits; the executable looks up this entry in it by name
// (kWindowHostEntry) for `run` only. The module takes the core from the
// executable.
inline constexpr const char* kWindowHostModule = "vantrel-window-host.so";
inline constexpr const char* kWindowHostEntry = "vantrelRunWindowHost";
using WindowHostEntry = int (*)(platform::LinuxPlatform& platform,
                                const WindowHostOptions& options);

// Before the library is locked: when this launch would show the app's
// window and the same app already runs in the desktop session with its own
// library (`defaultLibrary`), asks that one to present its window and
// answers true: this launch is done. False when this launch goes on (the
// first instance, a screenshot or tour, another library, no session bus).
bool presentRunningApp(const std::filesystem::path& package, const WindowHostOptions& options,
                       bool defaultLibrary);
inline constexpr const char* kPresentRunningAppEntry = "vantrelPresentRunningApp";
using PresentRunningAppEntry = bool (*)(const std::filesystem::path& package,
                                        const WindowHostOptions& options, bool defaultLibrary);

}  // namespace vantrel::host

extern "C" VANTREL_EXPORT int vantrelRunWindowHost(vantrel::platform::LinuxPlatform& platform,
                                                   const vantrel::host::WindowHostOptions& options);
extern "C" VANTREL_EXPORT bool vantrelPresentRunningApp(
    const std::filesystem::path& package, const vantrel::host::WindowHostOptions& options,
    bool defaultLibrary);
