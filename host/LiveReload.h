#pragma once

#include <filesystem>
#include <memory>
#include <set>

#include "platform/linux/window/GioFolderWatcher.h"
#include "platform/linux/window/WebKitContainer.h"

namespace vantrel::host {

// The developer's loop of `run --dev`: a save under the package's www/ is
// copied into the data directory (deletions follow) and the page reloads.
// Writes nothing outside the data directory. Main thread only; needs the
// installed context for as long as it lives.
class LiveReload {
 public:
  explicit LiveReload(platform::WebKitApplication& application);
  ~LiveReload();
  LiveReload(const LiveReload&) = delete;
  LiveReload& operator=(const LiveReload&) = delete;

  // Brings the copied files of an existing data directory up to date with
  // www/ before a launch, which copies them only for a new version or
  // build. A new library is left to the launch.
  static void syncBeforeLaunch();

  // Whether the package's www/ is being watched.
  bool watching() const { return watcher_ != nullptr; }

 private:
  void sync();

  platform::WebKitApplication& application_;
  // The files of www/ at the last copy, relative to it: what a deletion
  // may remove from the data directory, and nothing else.
  std::set<std::filesystem::path> known_;
  std::unique_ptr<platform::GioFolderWatcher> watcher_;
};

}  // namespace vantrel::host
