#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Preferences.h"
#include "platform/UrlLoader.h"

namespace vantrel::testing {

namespace fs = std::filesystem;

// Wrappers in the manner of LevelDB's EnvWrapper: each forwards every call to
// the real service it wraps, so that a test overrides only the calls it wants
// to break and the rest stays real.

class FileSystemWrapper : public platform::FileSystem {
 public:
  explicit FileSystemWrapper(std::shared_ptr<platform::FileSystem> target)
      : target_(std::move(target)) {}
  platform::FileSystem& target() const { return *target_; }

  std::vector<fs::path> libraryDirectories() const override;
  std::optional<std::vector<fs::path>> listDirectory(const fs::path& directory,
                                                     Error* error) const override;
  std::optional<std::vector<std::string>> listNames(const fs::path& directory, Error* error,
                                                    Hidden hidden = Hidden::kSkip) const override;
  bool canListDirectory(const fs::path& directory, Error* error) const override;
  bool enumerate(const fs::path& root,
                 const std::function<void(const platform::DirectoryEntry&)>& visit,
                 const std::function<bool(const Error&, const fs::path&)>& onError) const override;
  bool createDirectory(const fs::path& directory, bool intermediates, Error* error) const override;
  bool setExcludedFromBackup(const fs::path& item, Error* error) const override;
  bool isExcludedFromBackup(const fs::path& item) const override;
  bool removeItem(const fs::path& item, Error* error) const override;
  bool removeEmptyDirectory(const fs::path& directory, Error* error) const override;
  std::optional<std::string> readFile(const fs::path& file, Error* error) const override;
  void readFilesIn(const fs::path& folder, const std::vector<std::string>& names,
                   const FileRead& read) const override;
  bool readRangeInPieces(const fs::path& file, std::uint64_t offset, std::uint64_t length,
                         std::size_t pieceSize, const std::function<bool(std::string_view)>& piece,
                         Error* error) const override;
  bool writeFileAtomically(const fs::path& file, std::string_view bytes,
                           platform::Durability durability, Error* error) const override;
  std::unique_ptr<platform::OpenFolder> openFolder(const fs::path& directory,
                                                   Error* error) const override;
  bool syncFileSystem(const fs::path& anyPath, Error* error) const override;
  std::unique_ptr<platform::AppendingFile> openForAppending(const fs::path& file, bool truncate,
                                                            Error* error) const override;
  std::optional<std::uint64_t> fileLength(const fs::path& file, Error* error) const override;
  bool moveItem(const fs::path& from, const fs::path& to, Error* error) const override;
  std::optional<std::uint64_t> availableSpace(const fs::path& anyPath, Error* error) const override;
  bool exists(const fs::path& item) const override;
  bool isDirectory(const fs::path& item) const override;
  bool isSymbolicLink(const fs::path& item) const override;

 private:
  std::shared_ptr<platform::FileSystem> target_;
};

class PreferencesWrapper : public platform::Preferences {
 public:
  explicit PreferencesWrapper(std::shared_ptr<platform::Preferences> target)
      : target_(std::move(target)) {}
  platform::Preferences& target() const { return *target_; }

  std::optional<nlohmann::json> value(const std::string& key) const override;
  bool setValue(const std::string& key, const nlohmann::json& value,
                Error* error = nullptr) override;
  bool removeValue(const std::string& key, Error* error = nullptr) override;
  bool removeValues(const std::vector<std::string>& keys, Error* error = nullptr) override;
  std::vector<std::string> allKeys() const override;
  bool synchronize(Error* error = nullptr) override;

 private:
  std::shared_ptr<platform::Preferences> target_;
};

class UrlLoaderWrapper : public platform::UrlLoader {
 public:
  explicit UrlLoaderWrapper(std::shared_ptr<platform::UrlLoader> target)
      : target_(std::move(target)) {}
  platform::UrlLoader& target() const { return *target_; }

  std::shared_ptr<platform::UrlTransfer> start(
      const platform::HttpRequest& request,
      std::shared_ptr<platform::UrlTransferDelegate> delegate) override;
  std::size_t activeTransferCount() const override;
  bool isAllowed(std::string_view url, std::string* why) const override {
    return target_->isAllowed(url, why);
  }

 private:
  std::shared_ptr<platform::UrlLoader> target_;
};

// The real file system with calls that fail on demand: before each call
// that can fail, `fault` is asked with the operation's name (the method's)
// and path; an errno value it answers fails the call with that error, as
// the real call would, and nothing is done. A move is asked with the item
// it moves, as the real one names it in its error.
class FaultyFileSystem final : public FileSystemWrapper {
 public:
  using Fault = std::function<std::optional<int>(std::string_view operation, const fs::path&)>;

  FaultyFileSystem(std::shared_ptr<platform::FileSystem> target, Fault fault)
      : FileSystemWrapper(std::move(target)), fault_(std::move(fault)) {}

  // Fails every write (a call that changes the disk: create, open a folder
  // or a file for writing, write, copy, append, move, remove, mark, sync)
  // from the `n`th one on (1 for the first) with `errnoValue`: a disk that
  // fills up. Reads go on.
  static Fault fromNthWrite(int n, int errnoValue);
  // Fails the operations named `operation` on paths whose file name is
  // `name` with `errnoValue`.
  static Fault onName(std::string operation, std::string name, int errnoValue);

  std::optional<std::vector<fs::path>> listDirectory(const fs::path& directory,
                                                     Error* error) const override;
  std::optional<std::vector<std::string>> listNames(const fs::path& directory, Error* error,
                                                    Hidden hidden = Hidden::kSkip) const override;
  bool canListDirectory(const fs::path& directory, Error* error) const override;
  // A failure answers false without a call of `onError`, as for a root
  // that cannot be read.
  bool enumerate(const fs::path& root,
                 const std::function<void(const platform::DirectoryEntry&)>& visit,
                 const std::function<bool(const Error&, const fs::path&)>& onError) const override;
  bool createDirectory(const fs::path& directory, bool intermediates, Error* error) const override;
  bool setExcludedFromBackup(const fs::path& item, Error* error) const override;
  bool removeItem(const fs::path& item, Error* error) const override;
  bool removeEmptyDirectory(const fs::path& directory, Error* error) const override;
  std::optional<std::string> readFile(const fs::path& file, Error* error) const override;
  // Each file is asked as "readFile" with its path.
  void readFilesIn(const fs::path& folder, const std::vector<std::string>& names,
                   const FileRead& read) const override;
  bool writeFileAtomically(const fs::path& file, std::string_view bytes,
                           platform::Durability durability, Error* error) const override;
  // Opening a folder is asked as "openFolder" with the folder; each copy
  // into it as "copyFileIn" with the folder and the name.
  std::unique_ptr<platform::OpenFolder> openFolder(const fs::path& directory,
                                                   Error* error) const override;
  bool syncFileSystem(const fs::path& anyPath, Error* error) const override;
  // Opening is asked as "openForAppending", each append to the file as
  // "append" and each reading of its length as "length", with the file.
  std::unique_ptr<platform::AppendingFile> openForAppending(const fs::path& file, bool truncate,
                                                            Error* error) const override;
  std::optional<std::uint64_t> fileLength(const fs::path& file, Error* error) const override;
  bool moveItem(const fs::path& from, const fs::path& to, Error* error) const override;
  std::optional<std::uint64_t> availableSpace(const fs::path& anyPath, Error* error) const override;

 private:
  // True when the call may go on; false with the error when it must fail.
  bool allowed(std::string_view operation, const fs::path& path, Error* error) const;

  Fault fault_;
};

// The real file system, keeping a log of how durable each write asked to
// be and of each sync, so that a test sees durability that a killed process
// cannot show (the page cache outlives the process). On demand, syncs fail
// the way fsync does: the bytes have reached the file, so that a reader and
// a killed process still see them, but the call answers the error since
// they may never reach the disk. Covers writeFileAtomically and
// syncFileSystem. Any thread.
class SyncRecordingFileSystem final : public FileSystemWrapper {
 public:
  struct Event {
    std::string operation;  // "writeFileAtomically" or "syncFileSystem"
    fs::path path;
    platform::Durability durability = platform::Durability::Durable;  // a write's
    bool ok = false;
  };

  using FileSystemWrapper::FileSystemWrapper;

  std::vector<Event> events() const;
  // Whether the last write of `file` was made durable before it was
  // reported done: asked Durable and done, or followed by a sync that
  // succeeded.
  bool madeDurable(const fs::path& file) const;
  // From now on every sync fails with `errnoValue` (a durable write's and
  // syncFileSystem's); 0 lets them succeed again.
  void failSyncs(int errnoValue);

  bool writeFileAtomically(const fs::path& file, std::string_view bytes,
                           platform::Durability durability, Error* error) const override;
  bool syncFileSystem(const fs::path& anyPath, Error* error) const override;

 private:
  void record(Event event) const;

  mutable std::mutex mutex_;
  mutable std::vector<Event> events_;
  std::atomic<int> syncFailure_{0};
};

// A one-shot hold for a wrapped call, so that a test can act while the call
// is under way on another thread: once armed, the next call to pass() waits
// until released, or until `bound` has passed so that a failing test cannot
// hang. Any thread.
class Gate {
 public:
  explicit Gate(std::chrono::seconds bound = std::chrono::seconds(20)) : bound_(bound) {}

  void arm();
  // Waits if armed, once; answers whether this call was the one held.
  bool pass();
  // Whether the held call has started waiting (it stays true).
  bool holding() const;
  void release();

 private:
  const std::chrono::seconds bound_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool holding_ = false;
  bool released_ = false;
};

// The result of a body run in a child process.
struct ChildResult {
  bool exited = false;  // false when killed by a signal
  int exitCode = -1;
};

// Runs `body` in a forked child whose files cannot grow past `maxFileSize`
// bytes (RLIMIT_FSIZE): a write beyond it fails with a real EFBIG, as on a
// full disk, inside SQLite and the stores' own descriptors alike. The
// child's exit code is what `body` answers; a gtest failure inside the child
// is not seen by the parent, so `body` reports through its exit code.
ChildResult runWithFileSizeLimit(std::size_t maxFileSize, const std::function<int()>& body);

// Runs `body` in a forked child as it is; the result says whether it exited
// (and with which code) or was killed. For a child that ends itself with a
// signal at a chosen step, as a crash would.
ChildResult runInForkedChild(const std::function<int()>& body);

// Runs `body` in a forked child that can open no further descriptor
// (RLIMIT_NOFILE at the lowest free one): each open() fails with a real
// EMFILE, while calls that need no new descriptor, such as rename(), still
// work. Reported like runWithFileSizeLimit.
ChildResult runWithNoFreeDescriptor(const std::function<int()>& body);

}  // namespace vantrel::testing
