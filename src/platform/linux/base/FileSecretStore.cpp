#include "platform/linux/base/FileSecretStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/linux/base/PosixFiles.h"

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
  posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  std::string value;
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    value.append(buffer, static_cast<std::size_t>(got));
  }
  return value;
}

bool FileSecretStore::setSecret(const std::string& name, const std::string& value, Error* error) {
  if (!isValidName(name)) return fail(error, EINVAL, name);
  // The folder is the store's alone: a wider one would let other users list
  // the names.
  if (!posix::createPrivateDirectories(directory_, posix::ExistingFolder::Narrow, error))
    return false;
  const fs::path file = directory_ / name;
  return posix::replaceFile(file, file.string() + kTemporaryMark + "XXXXXX", 0600, value,
                            Durability::Durable, error);
}

bool FileSecretStore::removeSecret(const std::string& name, Error* error) {
  if (!isValidName(name)) return fail(error, EINVAL, name);
  fs::path file = directory_ / name;
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    return fail(error, errno, file);
  }
  // A removal lost to power loss would bring a signed-out token back.
  if (const int failure = posix::syncDirectory(directory_)) return fail(error, failure, directory_);
  return true;
}

}  // namespace vantrel::platform
