#pragma once

#include <filesystem>
#include <memory>

#include "platform/LibraryLock.h"

namespace vantrel::platform {

// The library lock as an exclusive flock on a file in the library folder.
// The kernel drops it when the descriptor closes, which includes the death
// of the process; the descriptor is not inherited by child processes.
class FlockLibraryLock final : public LibraryLock {
 public:
  // Takes the lock of the existing folder `library` (see LibraryLock).
  static std::unique_ptr<FlockLibraryLock> acquire(const std::filesystem::path& library,
                                                   Error* error);
  ~FlockLibraryLock() override;
  FlockLibraryLock(const FlockLibraryLock&) = delete;
  FlockLibraryLock& operator=(const FlockLibraryLock&) = delete;

  // The name of the lock file inside the library folder.
  static constexpr const char* kFileName = ".vantrel-shell.lock";

 private:
  explicit FlockLibraryLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vantrel::platform
