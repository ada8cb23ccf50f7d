#pragma once

#include <filesystem>
#include <memory>

#include "platform/LibraryLock.h"
#include "platform/linux/base/PosixFiles.h"

namespace vantrel::platform {

// The library lock as exclusive flocks on the library folder itself and on
// a file in it (which also notes the holder's process id). The kernel
// drops them when the descriptors close, which includes the death of the
// process; the descriptors are not inherited by child processes.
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
  FlockLibraryLock(posix::UniqueFd folder, int fd) : folder_(std::move(folder)), fd_(fd) {}
  posix::UniqueFd folder_;
  int fd_;
};

}  // namespace vantrel::platform
