#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace vantrel::platform {

// Watches a folder and every folder below it, those made later included.
// `changed` runs on the main loop once no change has come for `quiet`: a
// burst of saves is one call. Main thread only; nothing runs after the
// watcher is gone.
class GioFolderWatcher {
 public:
  // Nothing when `root` is not a folder that can be watched.
  static std::unique_ptr<GioFolderWatcher> start(const std::filesystem::path& root,
                                                 std::chrono::milliseconds quiet,
                                                 std::function<void()> changed);
  ~GioFolderWatcher();
  GioFolderWatcher(const GioFolderWatcher&) = delete;
  GioFolderWatcher& operator=(const GioFolderWatcher&) = delete;

  struct State;

 private:
  explicit GioFolderWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vantrel::platform
