#include "platform/linux/FileSecretStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

// Temporary files carry this character, which no valid name holds, so they
// can never be mistaken for (or collide with) a secret.
constexpr char kTemporaryMark = '~';

bool fail(Error* error, int errnoValue, const fs::path& path) {
  setError(error, errorFromErrno(errnoValue, path.string()));
  return false;
}

bool syncDirectory(const fs::path& directory, Error* error) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error, errno, directory);
  if (::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    return fail(error, saved, directory);
  }
  ::close(fd);
  return true;
}

// Creates the missing folders top-down with mode 0700; the store's own folder
// is narrowed to 0700 when found wider, since a readable folder would let
// other users list the names.
bool ensurePrivateDirectory(const fs::path& directory, Error* error) {
  std::vector<fs::path> missing;
  for (fs::path at = directory; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return fail(error, ENOTDIR, at);
      if (at == directory && (info.st_mode & 0777) != 0700 && ::chmod(at.c_str(), 0700) != 0)
        return fail(error, errno, at);
      break;
    }
    if (errno != ENOENT) return fail(error, errno, at);
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(error, errno, *it);
    // The umask may have taken bits away; the owner needs all three.
    if (::chmod(it->c_str(), 0700) != 0) return fail(error, errno, *it);
  }
  return true;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

FileSecretStore::FileSecretStore(fs::path directory) : directory_(std::move(directory)) {}

bool FileSecretStore::isValidName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  // Both are made of valid characters, and both name folders.
  if (name == "." || name == "..") return false;
  for (char c : name) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '.' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::optional<std::string> FileSecretStore::secret(const std::string& name) const {
  if (!isValidName(name)) return std::nullopt;
  fs::path file = directory_ / name;
  // O_NOFOLLOW: a link planted in place of a secret is not followed.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string value;
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    value.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return value;
}

bool FileSecretStore::setSecret(const std::string& name, const std::string& value, Error* error) {
  if (!isValidName(name)) return fail(error, EINVAL, name);
  if (!ensurePrivateDirectory(directory_, error)) return false;

  fs::path file = directory_ / name;
  std::string temporary = file.string() + kTemporaryMark + "XXXXXX";
  // mkostemp creates the file with mode 0600 and O_EXCL.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail(error, errno, directory_);

  auto abandon = [&](int errnoValue) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(error, errnoValue, file);
  };
  if (!writeAll(fd, value)) return abandon(errno);
  // Synced before the rename, or power loss could leave the new name on an
  // empty file.
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    return fail(error, saved, file);
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    return fail(error, saved, file);
  }
  // The rename itself lives in the folder: it is durable once that is synced.
  return syncDirectory(directory_, error);
}

bool FileSecretStore::removeSecret(const std::string& name, Error* error) {
  if (!isValidName(name)) return fail(error, EINVAL, name);
  fs::path file = directory_ / name;
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    return fail(error, errno, file);
  }
  // A removal lost to power loss would bring a signed-out token back.
  return syncDirectory(directory_, error);
}

}  // namespace vantrel::platform
