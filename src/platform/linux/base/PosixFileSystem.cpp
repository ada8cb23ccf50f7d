#include "platform/linux/base/PosixFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <memory>

#include "platform/linux/base/PosixFiles.h"

namespace vantrel::platform {

namespace {

using posix::UniqueFd;

constexpr const char* kExcludeAttribute = "user.vantrel.exclude-from-backup";
constexpr mode_t kFileMode = 0644;

bool fail(Error* error, int errnoValue, const fs::path& path) {
  setError(error, errorFromErrno(errnoValue, path.string()));
  return false;
}

bool isHidden(const char* name) { return name[0] == '.'; }

std::string temporaryName(std::string_view name) { return "." + std::string(name) + ".tmp-XXXXXX"; }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A hidden temporary name beside the target, so that listings never show a
// half-written file.
std::string temporaryPattern(const fs::path& target) {
  return (target.parent_path() / temporaryName(target.filename().string())).string();
}

class PosixAppendingFile final : public AppendingFile {
 public:
  PosixAppendingFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

  bool append(std::string_view bytes, Error* error) override {
    if (const int failure = posix::writeAll(fd_.get(), bytes)) return fail(error, failure, path_);
    return true;
  }

  std::optional<std::uint64_t> length(Error* error) const override {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) {
      fail(error, errno, path_);
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_size);
  }

 private:
  UniqueFd fd_;
  fs::path path_;
};

// Copies through a temporary file created beside the target by name in the
// held folder, then renamed by name: the path is walked once, when the
// folder is opened.
class PosixOpenFolder final : public OpenFolder {
 public:
  PosixOpenFolder(UniqueFd folder, fs::path path)
      : folder_(std::move(folder)), path_(std::move(path)) {}

  bool copyFileIn(const fs::path& from, std::string_view name, Durability durability,
                  Error* error) override {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
      return fail(error, EINVAL, path_ / name);
    const std::string target(name);
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) return fail(error, errno, from);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) return fail(error, errno, from);
    if (!S_ISREG(info.st_mode)) return fail(error, S_ISDIR(info.st_mode) ? EISDIR : EINVAL, from);
    // A new entry whose copy is made durable later, with the rest of the
    // tree, is written in place: a rename would guard no old content, and
    // until that sync a crash may cut it short either way. On failure it
    // goes, as a temporary file would.
    std::optional<posix::TemporaryFile> written;
    if (durability == Durability::Deferred) {
      written.emplace(target, kFileMode, folder_.get(), posix::TemporaryFile::Naming::Exact);
      if (!written->valid() && written->openError() == EEXIST) written.reset();
    }
    if (!written) written.emplace(temporaryName(target), kFileMode, folder_.get());
    posix::TemporaryFile& temporary = *written;
    if (!temporary.valid()) return fail(error, temporary.openError(), path_ / target);
    if (const int failure = copyContent(source.get(), temporary.fd(), info.st_size)) {
      return fail(error, failure < 0 ? -failure : failure, failure < 0 ? from : path_ / target);
    }
    if (const int failure = temporary.commit(target, durability))
      return fail(error, failure, path_ / target);
    return true;
  }

 private:
  // Answers 0, an errno value of a failed write, or the negated errno value
  // of a failed read.
  static int copyContent(int source, int target, off_t size) {
    // The kernel copies without a round trip through user memory where it
    // can.
    off_t remaining = size;
    while (remaining > 0) {
      const ssize_t copied = ::copy_file_range(source, nullptr, target, nullptr,
                                               static_cast<std::size_t>(remaining), 0);
      if (copied > 0) {
        remaining -= copied;
        continue;
      }
      if (copied == 0) return 0;  // the source shrank while being copied
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return errno;
      break;
    }
    if (remaining == 0) return 0;
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(source, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      if (got == 0) return 0;
      if (const int failure =
              posix::writeAll(target, std::string_view(buffer, static_cast<std::size_t>(got))))
        return failure;
    }
  }

  UniqueFd folder_;
  fs::path path_;
};

}  // namespace

PosixFileSystem::PosixFileSystem(fs::path libraryDirectory)
    : libraryDirectory_(std::move(libraryDirectory)) {}

fs::path PosixFileSystem::belowLibrary(const fs::path& item) const {
  if (libraryDirectory_.empty()) return {};
  fs::path relative =
      item.lexically_normal().lexically_relative(libraryDirectory_.lexically_normal());
  if (relative.empty() || relative == "." || *relative.begin() == "..") return {};
  return relative;
}

bool PosixFileSystem::reachesThroughLink(const fs::path& item) const {
  const fs::path relative = belowLibrary(item);
  if (relative.empty()) return false;
  // Only the folders on the way are checked: the item itself may be a link
  // (removing one removes the link; a write replaces it).
  fs::path walked = libraryDirectory_;
  const auto lastComponent = std::prev(relative.end());
  for (auto component = relative.begin(); component != lastComponent; ++component) {
    walked /= *component;
    struct stat info {};
    if (::lstat(walked.c_str(), &info) != 0) return false;  // nothing further exists
    if (S_ISLNK(info.st_mode)) return true;
  }
  return false;
}

std::vector<fs::path> PosixFileSystem::libraryDirectories() const {
  if (libraryDirectory_.empty()) return {};
  return {libraryDirectory_};
}

std::optional<std::vector<fs::path>> PosixFileSystem::listDirectory(const fs::path& directory,
                                                                    Error* error) const {
  auto names = listNames(directory, error);
  if (!names) return std::nullopt;
  // Joining as text: joining paths copies the folder's parsed components
  // once per entry, which costs many times the listing itself.
  std::string prefix = directory.native();
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::vector<fs::path> entries;
  entries.reserve(names->size());
  for (const auto& name : *names) entries.emplace_back(prefix + name);
  return entries;
}

std::optional<std::vector<std::string>> PosixFileSystem::listNames(const fs::path& directory,
                                                                   Error* error,
                                                                   Hidden hidden) const {
  DirHandle dir(::opendir(directory.c_str()));
  if (!dir) {
    fail(error, errno, directory);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (hidden == Hidden::kSkip ? isHidden(entry->d_name) : name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

bool PosixFileSystem::canListDirectory(const fs::path& directory, Error* error) const {
  // What opendir() checks, without the entry buffer it allocates: this is
  // asked at every catalogue load and path resolution.
  const posix::UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(error, errno, directory);
  return true;
}

bool PosixFileSystem::enumerate(
    const fs::path& root, const std::function<void(const DirectoryEntry&)>& visit,
    const std::function<bool(const Error&, const fs::path&)>& onError) const {
  DirHandle top(::opendir(root.c_str()));
  if (!top) return false;
  // Depth-first with an explicit stack of open directories: deep trees
  // cannot exhaust the call stack.
  struct Level {
    DirHandle dir;
    fs::path path;
  };
  std::vector<Level> stack;
  stack.push_back({std::move(top), root});
  while (!stack.empty()) {
    Level& level = stack.back();
    errno = 0;
    const dirent* entry = ::readdir(level.dir.get());
    if (entry == nullptr) {
      if (errno != 0 && !onError(errorFromErrno(errno, level.path.string()), level.path))
        return true;
      stack.pop_back();
      continue;
    }
    if (isHidden(entry->d_name)) continue;
    fs::path path = level.path / entry->d_name;
    // The entry's own type spares a stat per file; links (followed, as a
    // stat does) and file systems that give no type still need one.
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type != DT_DIR && entry->d_type != DT_REG) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) {
        if (!onError(errorFromErrno(errno, path.string()), path)) return true;
        continue;
      }
      directory = S_ISDIR(info.st_mode);
    }
    visit({path, directory});
    if (!directory) continue;
    DirHandle child(::opendir(path.c_str()));
    if (!child) {
      if (!onError(errorFromErrno(errno, path.string()), path)) return true;
      continue;
    }
    stack.push_back({std::move(child), std::move(path)});
  }
  return true;
}

bool PosixFileSystem::createDirectory(const fs::path& directory, bool intermediates,
                                      Error* error) const {
  if (reachesThroughLink(directory)) return fail(error, ELOOP, directory);
  if (intermediates)
    return posix::createPrivateDirectories(directory.lexically_normal(),
                                           posix::ExistingFolder::Keep, error);
  if (const int failure = posix::makePrivateDirectory(directory))
    return fail(error, failure, directory);
  return true;
}

bool PosixFileSystem::setExcludedFromBackup(const fs::path& item, Error* error) const {
  if (::setxattr(item.c_str(), kExcludeAttribute, "1", 1, 0) == 0) return true;
  if (errno == ENOTSUP) return true;
  return fail(error, errno, item);
}

bool PosixFileSystem::isExcludedFromBackup(const fs::path& item) const {
  char value[4] = {};
  return ::getxattr(item.c_str(), kExcludeAttribute, value, sizeof value) > 0 && value[0] == '1';
}

bool PosixFileSystem::removeItem(const fs::path& item, Error* error) const {
  if (reachesThroughLink(item)) return fail(error, ELOOP, item);
  struct stat info {};
  if (::lstat(item.c_str(), &info) != 0) return fail(error, errno, item);
  std::error_code failure;
  fs::remove_all(item, failure);
  if (failure) return fail(error, failure.value(), item);
  return true;
}

bool PosixFileSystem::removeEmptyDirectory(const fs::path& directory, Error* error) const {
  if (reachesThroughLink(directory)) return fail(error, ELOOP, directory);
  // rmdir() itself removes only an empty folder and refuses a link.
  if (::rmdir(directory.c_str()) != 0) return fail(error, errno, directory);
  return true;
}

namespace {

// The whole content of the file open at `fd`, which must be a regular file;
// `file()` gives its path for an error, made only then.
template <typename File>
std::optional<std::string> readOpened(const UniqueFd& fd, const File& file, Error* error) {
  if (!fd.valid()) {
    fail(error, errno, file());
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    fail(error, errno, file());
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    fail(error, S_ISDIR(info.st_mode) ? EISDIR : EINVAL, file());
    return std::nullopt;
  }
  // Read straight into place, sized from fstat: a file that gives its whole
  // size and then falls short of the one byte more asked for has ended, so
  // a small file takes a single read. One that grew or reads short goes on
  // to the end as usual.
  const auto size = static_cast<std::size_t>(info.st_size);
  std::string content;
  std::size_t total = 0;
  std::size_t wanted = size + 1;
  for (;;) {
    content.resize(total + wanted);
    const ssize_t got = ::read(fd.get(), content.data() + total, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(error, errno, file());
      return std::nullopt;
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
    if (total == size && static_cast<std::size_t>(got) < wanted) break;
    wanted = 64 * 1024;
  }
  content.resize(total);
  return content;
}

// Whether `name` leads below the folder it is relative to: entries that
// are neither empty, nor ".", nor "..", joined by single slashes.
bool isPlainRelative(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view entry = name.substr(start, end - start);
    if (entry.empty() || entry == "." || entry == "..") return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> PosixFileSystem::readFile(const fs::path& file, Error* error) const {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return readOpened(
      fd, [&] { return file; }, error);
}

void PosixFileSystem::readFilesIn(const fs::path& folder, const std::vector<std::string>& names,
                                  const FileRead& read) const {
  const UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int folderFailure = directory.valid() ? 0 : errno;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto file = [&] { return folder / names[i]; };
    Error error;
    std::optional<std::string> content;
    if (!isPlainRelative(names[i])) {
      fail(&error, EINVAL, file());
    } else if (folderFailure != 0) {
      fail(&error, folderFailure, file());
    } else {
      const UniqueFd fd(::openat(directory.get(), names[i].c_str(), O_RDONLY | O_CLOEXEC));
      content = readOpened(fd, file, &error);
    }
    read(i, std::move(content), error);
  }
}

bool PosixFileSystem::readRangeInPieces(const fs::path& file, std::uint64_t offset,
                                        std::uint64_t length, std::size_t pieceSize,
                                        const std::function<bool(std::string_view)>& piece,
                                        Error* error) const {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(error, errno, file);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(error, errno, file);
  if (!S_ISREG(info.st_mode)) return fail(error, S_ISDIR(info.st_mode) ? EISDIR : EINVAL, file);
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return true;
  std::string buffer(pieceSize > 0 ? pieceSize : 1, '\0');
  while (length > 0) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
    const ssize_t got = ::pread(fd.get(), buffer.data(), wanted, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(error, errno, file);
    }
    if (got == 0 || !piece(std::string_view(buffer.data(), static_cast<std::size_t>(got))))
      return true;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return true;
}

bool PosixFileSystem::writeFileAtomically(const fs::path& file, std::string_view bytes,
                                          Durability durability, Error* error) const {
  if (reachesThroughLink(file)) return fail(error, ELOOP, file);
  return posix::replaceFile(file, temporaryPattern(file), kFileMode, bytes, durability, error);
}

std::unique_ptr<OpenFolder> PosixFileSystem::openFolder(const fs::path& directory,
                                                        Error* error) const {
  if (!createDirectory(directory, true, error)) return nullptr;
  // The folder itself must not be a link either: whatever is copied in
  // would land wherever it points.
  const int noFollow = belowLibrary(directory).empty() ? 0 : O_NOFOLLOW;
  UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow));
  if (!folder.valid()) {
    // With O_DIRECTORY a link is refused as "not a folder"; it is a link.
    const int failure = errno;
    fail(error, noFollow != 0 && isSymbolicLink(directory) ? ELOOP : failure, directory);
    return nullptr;
  }
  return std::make_unique<PosixOpenFolder>(std::move(folder), directory);
}

bool PosixFileSystem::syncFileSystem(const fs::path& anyPath, Error* error) const {
  UniqueFd fd(::open(anyPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(error, errno, anyPath);
  if (::syncfs(fd.get()) != 0) return fail(error, errno, anyPath);
  return true;
}

std::unique_ptr<AppendingFile> PosixFileSystem::openForAppending(const fs::path& file,
                                                                 bool truncate,
                                                                 Error* error) const {
  const int flags =
      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0);
  const int fd = ::open(file.c_str(), flags, kFileMode);
  if (fd < 0) {
    fail(error, errno, file);
    return nullptr;
  }
  return std::make_unique<PosixAppendingFile>(fd, file);
}

std::optional<std::uint64_t> PosixFileSystem::fileLength(const fs::path& file, Error* error) const {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    fail(error, errno, file);
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    fail(error, S_ISDIR(info.st_mode) ? EISDIR : EINVAL, file);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

bool PosixFileSystem::moveItem(const fs::path& from, const fs::path& to, Error* error) const {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int failure = errno;
    // rename() replaces only a file or an empty folder; anything else is
    // swapped in one step and the old item, now at `from`, removed after.
    if (failure != EEXIST && failure != ENOTEMPTY && failure != EISDIR && failure != ENOTDIR)
      return fail(error, failure, from);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0)
      return fail(error, errno, from);
    if (const int synced = posix::syncDirectory(to.parent_path())) {
      // A failure must leave the old item in place: the caller cleans up
      // `from`, which now holds it.
      ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
      return fail(error, synced, to);
    }
    std::error_code ignored;
    fs::remove_all(from, ignored);
    return true;
  }
  if (const int synced = posix::syncDirectory(to.parent_path())) return fail(error, synced, to);
  if (from.parent_path() != to.parent_path())
    if (const int synced = posix::syncDirectory(from.parent_path()))
      return fail(error, synced, from);
  return true;
}

std::optional<std::uint64_t> PosixFileSystem::availableSpace(const fs::path& anyPath,
                                                             Error* error) const {
  struct statvfs info {};
  if (::statvfs(anyPath.c_str(), &info) != 0) {
    fail(error, errno, anyPath);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

bool PosixFileSystem::exists(const fs::path& item) const {
  struct stat info {};
  return ::lstat(item.c_str(), &info) == 0;
}

bool PosixFileSystem::isDirectory(const fs::path& item) const {
  struct stat info {};
  return ::stat(item.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool PosixFileSystem::isSymbolicLink(const fs::path& item) const {
  struct stat info {};
  return ::lstat(item.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace vantrel::platform
