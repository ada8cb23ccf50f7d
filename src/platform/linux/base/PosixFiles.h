#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Export.h"
#include "platform/FileSystem.h"

// The few POSIX steps every store of the Linux platform takes to keep what it
// writes: one home for them, so that every store follows the same rules.
namespace vantrel::platform::posix {

namespace fs = std::filesystem;

// Owns a file descriptor and closes it when it goes.
class VANTREL_EXPORT UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes now and answers 0 or the errno value: a failed close can lose
  // written data, so writers must look.
  [[nodiscard]] int close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, riding out short writes and interrupted calls.
// Answers 0 or the errno value of the failed write.
[[nodiscard]] int writeAll(int fd, std::string_view bytes);

// Syncs `directory` itself, so that the names created, renamed or removed in
// it survive power loss. Answers 0 or an errno value.
[[nodiscard]] int syncDirectory(const fs::path& directory);

// What happens to a folder that already exists.
enum class ExistingFolder {
  // Left as it is: it may be shared with others (a parent, a user's folder).
  Keep,
  // Narrowed to its owner (group and other bits cleared): the folder belongs
  // to the caller alone, and a wider one would let other users list it.
  Narrow,
};

// The one rule for folders the platform makes: every missing folder from the
// root down to `directory` is created with mode 0700 whatever the umask;
// folders that exist keep their mode, except `directory` itself when
// `existing` says Narrow. Something other than a folder on the way is
// ENOTDIR. On failure answers false with the error naming the folder.
[[nodiscard]] VANTREL_EXPORT bool createPrivateDirectories(const fs::path& directory,
                                                           ExistingFolder existing, Error* error);

// Creates the one folder `directory` (its parent must exist) with mode 0700
// whatever the umask. Answers 0 or an errno value (EEXIST when it exists).
[[nodiscard]] int makePrivateDirectory(const fs::path& directory);

// A temporary file to be renamed over a target in the same folder; removed
// when it goes unless committed. Its name is `pattern` with its trailing
// "XXXXXX" made unique, or with Naming::Exact `pattern` itself, which must
// not exist yet (EEXIST), for a file written in place and committed to its
// own name. The file has `mode` whatever the umask. With a `folder`
// descriptor (borrowed: it must outlive the file), `pattern` and the
// commit's target are names in that folder, so that neither walks the
// folder's path again; without one they are paths.
class TemporaryFile {
 public:
  enum class Naming { Unique, Exact };

  TemporaryFile(std::string pattern, mode_t mode, int folder = AT_FDCWD,
                Naming naming = Naming::Unique);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  // Why the file could not be made (0 when valid).
  int openError() const { return openError_; }

  // Flushes, closes and renames over `target` (nothing to rename when that
  // is its own name), then (when Durable) syncs the folder so that the name
  // itself survives power loss. Answers 0 or an errno value; on failure
  // before the rename the target is untouched.
  [[nodiscard]] int commit(const fs::path& target, Durability durability);

 private:
  int folder_;
  std::string path_;
  UniqueFd fd_;
  int openError_ = 0;
  bool committed_ = false;
};

// Replaces `target` whole with `bytes` through a TemporaryFile named after
// `pattern`: after a crash the target is the old file or the new one, and on
// failure no temporary file is left. On failure answers false with the
// error naming `target`.
[[nodiscard]] bool replaceFile(const fs::path& target, std::string pattern, mode_t mode,
                               std::string_view bytes, Durability durability, Error* error);

}  // namespace vantrel::platform::posix
