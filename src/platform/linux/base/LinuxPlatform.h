#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/Context.h"
#include "platform/Export.h"
#include "platform/LibraryLock.h"
#include "platform/linux/base/GLibMainLoop.h"
#include "platform/linux/base/LinuxDevice.h"
#include "platform/linux/base/NetworkServices.h"

namespace vantrel::platform {

struct LinuxPlatformOptions {
  std::filesystem::path package;
  // Default: $XDG_DATA_HOME/vantrel/<CFBundleIdentifier>/Library.
  std::optional<std::filesystem::path> library;
  // The screen where no real one exists (default 1280x800 points).
  std::optional<Size> screen;
  // Default: standard error, from `logLevel` up.
  std::shared_ptr<Log> log;
  LogLevel logLevel = LogLevel::info;
  // Where the network services come from: makeNetworkServices (linked in)
  // or loadNetworkServices (loaded from a module on first use).
  NetworkServicesMaker networkServices;
};

// The Linux services, ready for a Context, with the pieces a host adjusts.
struct LinuxPlatform {
  // First, so that it is released last.
  std::shared_ptr<LibraryLock> libraryLock;
  PlatformServices services;
  std::shared_ptr<GLibMainLoop> loop;
  std::shared_ptr<LinuxDevice> device;
};

// Takes the library's lock, then opens the package and the stores under
// the library directory. Must be called on the main thread. Fails when the
// package is not a valid package, when another process holds the library
// (kLibraryInUseError) or when a store cannot be opened. The options must
// name where the network services come from.
VANTREL_EXPORT std::optional<LinuxPlatform> makeLinuxPlatform(const LinuxPlatformOptions& options,
                                                              Error* error);

// The bundle identifier names the default library's folder, so it must be
// one plain component: a letter or digit, then letters, digits, '.', '_'
// and '-', at most 128 bytes. Other identifiers share the folder "default".
VANTREL_EXPORT bool isUsableBundleIdentifier(const std::string& identifier);

// "WIDTHxHEIGHT" with positive numbers, or nothing.
VANTREL_EXPORT std::optional<Size> parseScreenSize(const std::string& text);

}  // namespace vantrel::platform
