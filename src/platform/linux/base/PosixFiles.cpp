/*
 * Carries out file steps directly on POSIX calls: owned descriptors, complete writes, private
 * folders, and temporary files renamed over their targets. replaceFile ties most of it together: a
 * TemporaryFile creates the new file, writeAll fills it, and commit syncs, closes and renames it,
 * then syncs the folder when asked for durability. The low-level steps hand back plain errno
 * values, which replaceFile and createPrivateDirectories turn into an Error naming the path.
 */
#include "platform/linux/base/PosixFiles.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace vantrel::platform::posix {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number, which the
  // system may give to another file.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::close() {
  // Released first, so that the destructor cannot close the same number again, even when this
  // close fails.
  const int fd = release();
  if (fd < 0) return EBADF;
  return ::close(fd) == 0 ? 0 : errno;
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write leaves the rest for the next round: if 4 of 10 bytes are taken, the next call
    // offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int syncDirectory(const fs::path& directory) {
  // The parent path of a bare file name is empty, and open would fail on that; it means the
  // current folder.
  const fs::path target = directory.empty() ? fs::path(".") : directory;
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

int makePrivateDirectory(const fs::path& directory) {
  if (::mkdir(directory.c_str(), 0700) != 0) return errno;
  // The umask may have taken bits away; the owner needs all three.
  return ::chmod(directory.c_str(), 0700) == 0 ? 0 : errno;
}

bool createPrivateDirectories(const fs::path& directory, ExistingFolder existing, Error* error) {
  auto fail = [&](int errnoValue, const fs::path& at) {
    setError(error, errorFromErrno(errnoValue, at.string()));
    return false;
  };
  if (directory.empty()) return true;
  // Climb to the nearest folder that exists, then create downwards.
  std::vector<fs::path> missing;
  // With only /a present, /a/b/c collects /a/b/c and then /a/b; the loop below walks the list
  // backwards, so each parent is made before its child.
  for (fs::path at = directory; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return fail(ENOTDIR, at);
      // Only the requested folder is narrowed, never an ancestor: 0755 becomes 0700, and 0550
      // becomes 0500.
      if (at == directory && existing == ExistingFolder::Narrow && (info.st_mode & 077) != 0 &&
          ::chmod(at.c_str(), info.st_mode & 0700) != 0)
        return fail(errno, at);
      break;
    }
    if (errno != ENOENT) return fail(errno, at);
    missing.push_back(at);
    // The root is its own parent, so the climb would not end there by itself.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const int failure = makePrivateDirectory(*it);
    if (failure == 0) continue;
    // Made meanwhile by someone else: fine when it is a folder.
    struct stat info {};
    if (failure == EEXIST && ::stat(it->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return fail(failure == EEXIST ? ENOTDIR : failure, *it);
  }
  return true;
}

namespace {

// Six name characters from the kernel's random source, never waiting for it:
// early in boot, before the source is ready, the clock stands in. Names only
// need to differ; O_EXCL catches the rare clash.
void fillUniqueSuffix(std::string& pattern) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    bits = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ULL ^
           static_cast<std::uint64_t>(now.tv_sec) ^ static_cast<std::uint64_t>(::getpid()) << 32;
  }
  for (std::size_t i = pattern.size() - 6; i < pattern.size(); ++i) {
    // Takes base-62 digits, lowest first, leaving out the array's closing NUL: 63 gives index 1,
    // then 63 / 62 = 1 gives index 1 again, so "bb".
    pattern[i] = kLetters[bits % (sizeof kLetters - 1)];
    bits /= sizeof kLetters - 1;
  }
}

}  // namespace

TemporaryFile::TemporaryFile(std::string pattern, mode_t mode, int folder, Naming naming)
    : folder_(folder), path_(std::move(pattern)) {
  constexpr std::string_view kMarker = "XXXXXX";
  const bool unique = naming == Naming::Unique;
  if (unique && (path_.size() < kMarker.size() ||
                 std::string_view(path_).substr(path_.size() - kMarker.size()) != kMarker)) {
    openError_ = EINVAL;
    // An empty path tells the destructor that there is no file of ours to remove.
    path_.clear();
    return;
  }
  // Created with O_EXCL and mode 0600, as mkostemp does, then widened.
  for (int attempt = 0; attempt < (unique ? 100 : 1); ++attempt) {
    if (unique) fillUniqueSuffix(path_);
    fd_ = UniqueFd(::openat(folder_, path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd_.valid() || errno != EEXIST) break;
  }
  if (!fd_.valid()) {
    openError_ = errno;
    path_.clear();
    return;
  }
  if (mode != 0600 && ::fchmod(fd_.get(), mode) != 0) {
    // Saved before the close and unlink below, which may change errno.
    openError_ = errno;
    fd_ = UniqueFd();
    ::unlinkat(folder_, path_.c_str(), 0);
    path_.clear();
  }
}

TemporaryFile::~TemporaryFile() {
  fd_ = UniqueFd();
  if (!committed_ && !path_.empty()) ::unlinkat(folder_, path_.c_str(), 0);
}

int TemporaryFile::commit(const fs::path& target, Durability durability) {
  // Synced before the rename, or power loss could leave the new name on an
  // empty file.
  if (durability == Durability::Durable && ::fsync(fd_.get()) != 0) return errno;
  if (const int failure = fd_.close()) return failure;
  if (target != path_ && ::renameat(folder_, path_.c_str(), folder_, target.c_str()) != 0)
    return errno;
  // Set before the folder sync: the file now stands under its final name, and a failed sync must
  // not make the destructor unlink a file committed to its own name.
  committed_ = true;
  if (durability != Durability::Durable) return 0;
  if (folder_ != AT_FDCWD) return ::fsync(folder_) == 0 ? 0 : errno;
  return syncDirectory(target.parent_path());
}

bool replaceFile(const fs::path& target, std::string pattern, mode_t mode, std::string_view bytes,
                 Durability durability, Error* error) {
  TemporaryFile temporary(std::move(pattern), mode);
  int failure = temporary.openError();
  if (failure == 0) failure = writeAll(temporary.fd(), bytes);
  // Failure may also come from the folder sync after the rename, when the target already holds the
  // new bytes.
  if (failure == 0) failure = temporary.commit(target, durability);
  if (failure == 0) return true;
  setError(error, errorFromErrno(failure, target.string()));
  return false;
}

}  // namespace vantrel::platform::posix
