#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace vantrel::platform {

namespace fs = std::filesystem;

// One entry met while enumerating a directory tree.
struct DirectoryEntry {
  fs::path path;
  bool isDirectory = false;
};

// What a whole-file write promises once it answers true.
enum class Durability {
  // Written to a temporary file, fsynced, renamed over the target: after a
  // crash or power loss the target is either the old or the new file.
  Durable,
  // Renamed over the target but not fsynced: callers that write many files
  // call syncFileSystem once at the end instead.
  Deferred,
};

// A regular file open for appending; closed when the object goes. One
// thread at a time.
class AppendingFile {
 public:
  virtual ~AppendingFile() = default;

  // Writes all of `bytes` at the end of the file. On failure (a full disk
  // included) answers false with the error; the file may then hold part
  // of them.
  virtual bool append(std::string_view bytes, Error* error) = 0;

  // The file's length in bytes now.
  virtual std::optional<std::uint64_t> length(Error* error) const = 0;
};

// A folder held open so that many files can be copied into it, each costing
// a lookup of one name in this folder rather than a walk of its whole path.
// Whatever later happens to the path (a folder on the way renamed, or
// swapped for a link), the copies land in the folder that was opened.
// Closed when the object goes. One thread at a time.
class OpenFolder {
 public:
  virtual ~OpenFolder() = default;

  // Copies the regular file `from` whole over the entry `name` of this
  // folder through a temporary file in it and a rename, without holding the
  // content in memory; with Durable, synced as writeFileAtomically is. With
  // Deferred an entry that does not exist yet is written in place, since
  // until the caller's sync a crash may cut it short either way. On failure
  // the old entry, if any, is untouched and nothing new is left. A name
  // that is not one plain entry ("", ".", "..", or holding "/") fails with
  // EINVAL; a source that is a folder, with EISDIR.
  [[nodiscard]] virtual bool copyFileIn(const fs::path& from, std::string_view name,
                                        Durability durability, Error* error) = 0;
};

// The file services of the operating system. Every operation may be called
// from any thread; none keeps state between calls. Hidden entries are those
// whose name begins with a dot. Failures come back as platform errors: a
// missing item is (kCocoaErrorDomain, kFileNoSuchFileError); other failures
// carry kPosixErrorDomain and the errno value.
//
// Under the library folder nothing is removed or written through a symbolic
// link, since a link there may lead anywhere: removing, writing, copying to
// or creating a folder at a path reached through one fails with ELOOP. A
// link itself can be removed (the link goes, not what it points to).
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The user-domain library folders, most specific first. Empty when the
  // platform has none.
  virtual std::vector<fs::path> libraryDirectories() const = 0;

  // The immediate entries of `directory`, hidden ones skipped, in no defined
  // order. On failure: nothing, with the error (260 when it does not exist).
  [[nodiscard]] virtual std::optional<std::vector<fs::path>> listDirectory(
      const fs::path& directory, Error* error) const = 0;

  // The names of the entries listDirectory answers (with kInclude, hidden
  // ones too), without a path made for each: for folders of many entries.
  // Fails as listDirectory does.
  enum class Hidden { kSkip, kInclude };
  [[nodiscard]] virtual std::optional<std::vector<std::string>> listNames(
      const fs::path& directory, Error* error, Hidden hidden = Hidden::kSkip) const = 0;

  // Whether `directory` can be listed, without reading its entries. On
  // failure: false with the error listDirectory would give (260 when it
  // does not exist).
  [[nodiscard]] virtual bool canListDirectory(const fs::path& directory, Error* error) const = 0;

  // Walks the tree under `root` depth-first, skipping hidden files and not
  // descending into hidden folders, and calls `visit` for each entry. When an
  // entry cannot be read, `onError` is called with it and answers whether
  // the walk goes on. Answers false when `root` itself cannot be read.
  [[nodiscard]] virtual bool enumerate(
      const fs::path& root, const std::function<void(const DirectoryEntry&)>& visit,
      const std::function<bool(const Error&, const fs::path&)>& onError) const = 0;

  // Creates `directory` (with its missing parents when `intermediates`).
  // An existing directory is success with intermediates, failure without.
  [[nodiscard]] virtual bool createDirectory(const fs::path& directory, bool intermediates,
                                             Error* error) const = 0;

  // Marks an existing item to be left out of backups. Where the file system
  // cannot hold the mark, does nothing and answers true.
  [[nodiscard]] virtual bool setExcludedFromBackup(const fs::path& item, Error* error) const = 0;

  // Whether the item carries the exclude-from-backup mark.
  virtual bool isExcludedFromBackup(const fs::path& item) const = 0;

  // Removes a file, a link or a whole directory tree. A missing item is a
  // failure with code 260.
  [[nodiscard]] virtual bool removeItem(const fs::path& item, Error* error) const = 0;

  // Removes `directory` only when it is an empty folder, hidden entries
  // counted: one with anything in it fails with ENOTEMPTY and a link (the
  // link is not followed) or a file with ENOTDIR, and nothing is removed.
  // A missing item is a failure with code 260.
  [[nodiscard]] virtual bool removeEmptyDirectory(const fs::path& directory,
                                                  Error* error) const = 0;

  // The whole content of a regular file, or nothing with the error.
  [[nodiscard]] virtual std::optional<std::string> readFile(const fs::path& file,
                                                            Error* error) const = 0;

  // Reads the files at `names`, each a path relative to `folder`
  // ("472/edition_metadata"), as readFile reads them, and hands `read` each
  // one's index and its content, or nothing and the error, in order and on
  // the calling thread. The folder's own path is walked once rather than
  // once per file: for the many small files of one folder. A name that is
  // empty or absolute, or has an empty, "." or ".." entry, fails with
  // EINVAL; when the folder cannot be opened, every file fails with its
  // error.
  using FileRead = std::function<void(std::size_t index, std::optional<std::string> content,
                                      const Error& error)>;
  virtual void readFilesIn(const fs::path& folder, const std::vector<std::string>& names,
                           const FileRead& read) const = 0;

  // Reads the regular file `file` from byte `offset` for at most `length`
  // bytes, handing `piece` each next part of at most `pieceSize` bytes, in
  // order, until then, the file's end or `piece` answering false. False
  // with the error when the file cannot be read; true otherwise, however
  // far it got. Memory stays at one piece. Sees the bytes another thread
  // appended (and whose write returned) before the call.
  [[nodiscard]] virtual bool readRangeInPieces(const fs::path& file, std::uint64_t offset,
                                               std::uint64_t length, std::size_t pieceSize,
                                               const std::function<bool(std::string_view)>& piece,
                                               Error* error) const = 0;

  // Replaces `file` whole with `bytes` through a temporary file in the same
  // folder and a rename; the folder must exist. On failure the old file, if
  // any, is untouched and no temporary file is left behind.
  [[nodiscard]] virtual bool writeFileAtomically(const fs::path& file, std::string_view bytes,
                                                 Durability durability, Error* error) const = 0;

  // Creates `directory` as createDirectory(directory, true) does and holds
  // it open for copying files in. Under the library a folder that is itself
  // a link, or is reached through one, fails with ELOOP. On failure:
  // nothing, with the error.
  virtual std::unique_ptr<OpenFolder> openFolder(const fs::path& directory, Error* error) const = 0;

  // Makes every deferred write on the file system that holds `anyPath` durable.
  [[nodiscard]] virtual bool syncFileSystem(const fs::path& anyPath, Error* error) const = 0;

  // Opens the regular file `file` for appending, creating it (empty) when
  // missing; with `truncate`, an existing file is emptied first. The folder
  // must exist. On failure: nothing, with the error.
  virtual std::unique_ptr<AppendingFile> openForAppending(const fs::path& file, bool truncate,
                                                          Error* error) const = 0;

  // The length in bytes of the regular file `file`, or nothing with the
  // error (260 when it does not exist).
  virtual std::optional<std::uint64_t> fileLength(const fs::path& file, Error* error) const = 0;

  // Moves the file or folder `from` to `to`, both on one file system, in one
  // step. An existing `to` (a file, or a whole folder tree) is replaced: the
  // new item takes its place at once, then the replaced one is removed, so
  // after a crash `to` is wholly the old or the new item (a leftover of the
  // old one may remain at `from`). Across file systems: false with EXDEV,
  // nothing moved. Made durable before it answers true; a replacement that
  // cannot be made durable is undone, the old item back at `to`.
  virtual bool moveItem(const fs::path& from, const fs::path& to, Error* error) const = 0;

  // The bytes that the user may still write on the file system holding
  // `anyPath`, or nothing with the error.
  virtual std::optional<std::uint64_t> availableSpace(const fs::path& anyPath,
                                                      Error* error) const = 0;

  // Whether something exists at `item` (links are not followed).
  virtual bool exists(const fs::path& item) const = 0;

  // Whether `item` is a directory (links are followed).
  virtual bool isDirectory(const fs::path& item) const = 0;

  // Whether `item` itself is a symbolic link.
  virtual bool isSymbolicLink(const fs::path& item) const = 0;
};

}  // namespace vantrel::platform
