#include "platform/linux/base/FlockLibraryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vantrel::platform {

namespace {

// The holder's process id as written in the lock file, for the message
// only: the lock itself is the flock.
std::string holderOf(int fd) {
  char buffer[32] = {};
  const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (got <= 0) return {};
  std::string text(buffer, static_cast<std::size_t>(got));
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return text;
}

// Notes the holder for a second shell's message; the lock holds without it.
// Written over the earlier note and then cut to its length: emptying the
// file first would make ext4 flush it at every launch, as it does for a
// file replaced by truncation.
void noteHolder(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) return;
  (void)::ftruncate(fd, static_cast<off_t>(pid.size()));
}

// An exclusive flock that does not wait; errno is left as flock left it.
bool lockExclusively(int fd) {
  int status;
  do {
    status = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (status != 0 && errno == EINTR);
  return status == 0;
}

}  // namespace

std::unique_ptr<FlockLibraryLock> FlockLibraryLock::acquire(const std::filesystem::path& library,
                                                            Error* error) {
  // The folder itself is locked first: a lock file can be unlinked under a
  // running shell and made anew by the next, but the folder cannot be
  // swapped without ending up a different folder.
  posix::UniqueFd folder(::open(library.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    setError(error, errorFromErrno(errno, library.string()));
    return nullptr;
  }
  const bool folderLocked = lockExclusively(folder.get());
  const int folderCause = errno;
  if (!folderLocked && folderCause != EWOULDBLOCK) {
    setError(error, errorFromErrno(folderCause, library.string()));
    return nullptr;
  }
  const std::filesystem::path file = library / kFileName;
  // No link is followed: the lock file is the library's own.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    setError(error, errorFromErrno(errno, file.string()));
    return nullptr;
  }
  // The file is locked too, as shells before the folder lock did, and
  // holds the note that names the holder.
  const bool fileLocked = folderLocked && lockExclusively(fd);
  if (!fileLocked) {
    const int cause = folderLocked ? errno : folderCause;
    if (cause == EWOULDBLOCK) {
      const std::string holder = holderOf(fd);
      setError(error, {kLibraryLockErrorDomain, kLibraryInUseError,
                       "The library " + library.string() + " is in use by another shell" +
                           (holder.empty() ? "" : " (process " + holder + ")") + "."});
    } else {
      setError(error, errorFromErrno(cause, file.string()));
    }
    ::close(fd);
    return nullptr;
  }
  noteHolder(fd);
  return std::unique_ptr<FlockLibraryLock>(new FlockLibraryLock(std::move(folder), fd));
}

FlockLibraryLock::~FlockLibraryLock() { ::close(fd_); }

}  // namespace vantrel::platform
