/*
 * Forwards file system, preferences and URL loading calls to a wrapped service, and builds on that
 * two file systems for tests: one that refuses chosen calls and one that logs writes and syncs.
 * The refusing one puts its check in front of the forwarded call, so a refused operation normally
 * never reaches the target; the folders and appending files it hands out carry the same check with
 * them. The logging one forwards first and records the outcome afterwards, under a mutex. The
 * remaining helpers run a body in a forked child under a resource limit, or hold one call on a
 * thread until the test lets it go.
 */
#include "support/PlatformWrappers.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

namespace vantrel::testing {

using platform::Durability;

// Forwarding goes through the virtual interface of the target, so wrappers can be stacked. It
// works one way only: when the target calls one of its own methods, that call does not come back
// through the overrides of a wrapper around it.
std::vector<fs::path> FileSystemWrapper::libraryDirectories() const {
  return target_->libraryDirectories();
}
std::optional<std::vector<fs::path>> FileSystemWrapper::listDirectory(const fs::path& directory,
                                                                      Error* error) const {
  return target_->listDirectory(directory, error);
}
std::optional<std::vector<std::string>> FileSystemWrapper::listNames(const fs::path& directory,
                                                                     Error* error,
                                                                     Hidden hidden) const {
  return target_->listNames(directory, error, hidden);
}
bool FileSystemWrapper::canListDirectory(const fs::path& directory, Error* error) const {
  return target_->canListDirectory(directory, error);
}
// Both callbacks are handed on as they are, so they run inside the target's call and before this
// one returns its answer.
bool FileSystemWrapper::enumerate(
    const fs::path& root, const std::function<void(const platform::DirectoryEntry&)>& visit,
    const std::function<bool(const Error&, const fs::path&)>& onError) const {
  return target_->enumerate(root, visit, onError);
}
bool FileSystemWrapper::createDirectory(const fs::path& directory, bool intermediates,
                                        Error* error) const {
  return target_->createDirectory(directory, intermediates, error);
}
bool FileSystemWrapper::setExcludedFromBackup(const fs::path& item, Error* error) const {
  return target_->setExcludedFromBackup(item, error);
}
bool FileSystemWrapper::isExcludedFromBackup(const fs::path& item) const {
  return target_->isExcludedFromBackup(item);
}
bool FileSystemWrapper::removeItem(const fs::path& item, Error* error) const {
  return target_->removeItem(item, error);
}
bool FileSystemWrapper::removeEmptyDirectory(const fs::path& directory, Error* error) const {
  return target_->removeEmptyDirectory(directory, error);
}
std::optional<std::string> FileSystemWrapper::readFile(const fs::path& file, Error* error) const {
  return target_->readFile(file, error);
}
void FileSystemWrapper::readFilesIn(const fs::path& folder, const std::vector<std::string>& names,
                                    const FileRead& read) const {
  target_->readFilesIn(folder, names, read);
}
bool FileSystemWrapper::readRangeInPieces(const fs::path& file, std::uint64_t offset,
                                          std::uint64_t length, std::size_t pieceSize,
                                          const std::function<bool(std::string_view)>& piece,
                                          Error* error) const {
  return target_->readRangeInPieces(file, offset, length, pieceSize, piece, error);
}
bool FileSystemWrapper::writeFileAtomically(const fs::path& file, std::string_view bytes,
                                            Durability durability, Error* error) const {
  return target_->writeFileAtomically(file, bytes, durability, error);
}
std::unique_ptr<platform::OpenFolder> FileSystemWrapper::openFolder(const fs::path& directory,
                                                                    Error* error) const {
  return target_->openFolder(directory, error);
}
bool FileSystemWrapper::syncFileSystem(const fs::path& anyPath, Error* error) const {
  return target_->syncFileSystem(anyPath, error);
}
std::unique_ptr<platform::AppendingFile> FileSystemWrapper::openForAppending(const fs::path& file,
                                                                             bool truncate,
                                                                             Error* error) const {
  return target_->openForAppending(file, truncate, error);
}
std::optional<std::uint64_t> FileSystemWrapper::fileLength(const fs::path& file,
                                                           Error* error) const {
  return target_->fileLength(file, error);
}
bool FileSystemWrapper::moveItem(const fs::path& from, const fs::path& to, Error* error) const {
  return target_->moveItem(from, to, error);
}
std::optional<std::uint64_t> FileSystemWrapper::availableSpace(const fs::path& anyPath,
                                                               Error* error) const {
  return target_->availableSpace(anyPath, error);
}
// This check and the two below have no Error to fill, and FaultyFileSystem does not override them:
// a fault is never asked about them.
bool FileSystemWrapper::exists(const fs::path& item) const { return target_->exists(item); }
bool FileSystemWrapper::isDirectory(const fs::path& item) const {
  return target_->isDirectory(item);
}

bool FileSystemWrapper::isSymbolicLink(const fs::path& item) const {
  return target_->isSymbolicLink(item);
}

std::optional<nlohmann::json> PreferencesWrapper::value(const std::string& key) const {
  return target_->value(key);
}
bool PreferencesWrapper::setValue(const std::string& key, const nlohmann::json& value,
                                  Error* error) {
  return target_->setValue(key, value, error);
}
bool PreferencesWrapper::removeValue(const std::string& key, Error* error) {
  return target_->removeValue(key, error);
}
bool PreferencesWrapper::removeValues(const std::vector<std::string>& keys, Error* error) {
  return target_->removeValues(keys, error);
}
std::vector<std::string> PreferencesWrapper::allKeys() const { return target_->allKeys(); }
bool PreferencesWrapper::synchronize(Error* error) { return target_->synchronize(error); }

std::shared_ptr<platform::UrlTransfer> UrlLoaderWrapper::start(
    const platform::HttpRequest& request, std::shared_ptr<platform::UrlTransferDelegate> delegate) {
  return target_->start(request, std::move(delegate));
}
std::size_t UrlLoaderWrapper::activeTransferCount() const { return target_->activeTransferCount(); }

// With n = 3 the first two writes go through, and the third and those after it fail. An n of 1 or
// less fails from the first write on.
FaultyFileSystem::Fault FaultyFileSystem::fromNthWrite(int n, int errnoValue) {
  // These strings must match the names handed to allowed(): an operation missing here is neither
  // counted nor failed. "copyFileIn" and "append" come from the wrapped folder and the wrapped
  // appending file further down, not from a method of the file system itself.
  static const std::set<std::string_view> kWrites = {"createDirectory",
                                                     "setExcludedFromBackup",
                                                     "removeItem",
                                                     "removeEmptyDirectory",
                                                     "writeFileAtomically",
                                                     "openFolder",
                                                     "copyFileIn",
                                                     "syncFileSystem",
                                                     "openForAppending",
                                                     "append",
                                                     "moveItem"};
  // The count lives on the heap because a std::function may be copied: copies of the fault then
  // share one count instead of each starting again from zero. It also lets the lambda, whose
  // captures are const, advance it.
  auto seen = std::make_shared<int>(0);
  return [=](std::string_view operation, const fs::path&) -> std::optional<int> {
    // This test comes before the increment, so reads between two writes do not move the count.
    if (!kWrites.contains(operation)) return std::nullopt;
    if (++*seen >= n) return errnoValue;
    return std::nullopt;
  };
}

FaultyFileSystem::Fault FaultyFileSystem::onName(std::string operation, std::string name,
                                                 int errnoValue) {
  // The names are captured by value, since the fault outlives the call that made it. Only the last
  // component of the path is compared: "state.json" matches "/a/state.json" and "/b/state.json"
  // alike, but not "/state.json/x".
  return [=](std::string_view called, const fs::path& path) -> std::optional<int> {
    if (called == operation && path.filename() == name) return errnoValue;
    return std::nullopt;
  };
}

bool FaultyFileSystem::allowed(std::string_view operation, const fs::path& path,
                               Error* error) const {
  // Without a fault function everything is allowed. What refuses a call is the presence of a
  // value, not the value itself, so a fault that answers 0 still fails the call.
  const std::optional<int> failure = fault_ ? fault_(operation, path) : std::nullopt;
  if (!failure) return true;
  setError(error, errorFromErrno(*failure, path.string()));
  return false;
}

bool FaultyFileSystem::createDirectory(const fs::path& directory, bool intermediates,
                                       Error* error) const {
  // The && keeps the order that the overrides below rely on: when the check refuses, the error is
  // already set and the forwarded call is not evaluated.
  return allowed("createDirectory", directory, error) &&
         FileSystemWrapper::createDirectory(directory, intermediates, error);
}
bool FaultyFileSystem::removeItem(const fs::path& item, Error* error) const {
  return allowed("removeItem", item, error) && FileSystemWrapper::removeItem(item, error);
}
bool FaultyFileSystem::removeEmptyDirectory(const fs::path& directory, Error* error) const {
  return allowed("removeEmptyDirectory", directory, error) &&
         FileSystemWrapper::removeEmptyDirectory(directory, error);
}
bool FaultyFileSystem::writeFileAtomically(const fs::path& file, std::string_view bytes,
                                           Durability durability, Error* error) const {
  return allowed("writeFileAtomically", file, error) &&
         FileSystemWrapper::writeFileAtomically(file, bytes, durability, error);
}
namespace {

// Carries the file system's check into the copies made through an open folder, which go straight
// to the folder object and would otherwise bypass the fault.
class FaultyOpenFolder final : public platform::OpenFolder {
 public:
  FaultyOpenFolder(std::unique_ptr<platform::OpenFolder> target, fs::path path,
                   std::function<bool(const fs::path&, Error*)> allowed)
      : target_(std::move(target)), path_(std::move(path)), allowed_(std::move(allowed)) {}

  bool copyFileIn(const fs::path& from, std::string_view name, platform::Durability durability,
                  Error* error) override {
    // The check sees the destination, folder plus name, and not `from`. A fault made with onName
    // for "copyFileIn" therefore matches the name the copy gets, not the name of its source.
    return allowed_(path_ / name, error) && target_->copyFileIn(from, name, durability, error);
  }

 private:
  std::unique_ptr<platform::OpenFolder> target_;
  fs::path path_;
  std::function<bool(const fs::path&, Error*)> allowed_;
};

}  // namespace

// Null has two sources, a refusal here or a real failure of the target, and a real failure is
// passed on without being wrapped. Opening counts as a write of its own, before the first copy.
std::unique_ptr<platform::OpenFolder> FaultyFileSystem::openFolder(const fs::path& directory,
                                                                   Error* error) const {
  if (!allowed("openFolder", directory, error)) return nullptr;
  auto folder = FileSystemWrapper::openFolder(directory, error);
  if (!folder) return nullptr;
  // The check captures `this`, so the returned folder must not be used after this file system is
  // gone.
  return std::make_unique<FaultyOpenFolder>(std::move(folder), directory,
                                            [this](const fs::path& path, Error* failure) {
                                              return allowed("copyFileIn", path, failure);
                                            });
}
bool FaultyFileSystem::syncFileSystem(const fs::path& anyPath, Error* error) const {
  return allowed("syncFileSystem", anyPath, error) &&
         FileSystemWrapper::syncFileSystem(anyPath, error);
}

std::optional<std::vector<fs::path>> FaultyFileSystem::listDirectory(const fs::path& directory,
                                                                     Error* error) const {
  if (!allowed("listDirectory", directory, error)) return std::nullopt;
  return FileSystemWrapper::listDirectory(directory, error);
}

std::optional<std::vector<std::string>> FaultyFileSystem::listNames(const fs::path& directory,
                                                                    Error* error,
                                                                    Hidden hidden) const {
  if (!allowed("listNames", directory, error)) return std::nullopt;
  return FileSystemWrapper::listNames(directory, error, hidden);
}

bool FaultyFileSystem::canListDirectory(const fs::path& directory, Error* error) const {
  return allowed("canListDirectory", directory, error) &&
         FileSystemWrapper::canListDirectory(directory, error);
}

bool FaultyFileSystem::enumerate(
    const fs::path& root, const std::function<void(const platform::DirectoryEntry&)>& visit,
    const std::function<bool(const Error&, const fs::path&)>& onError) const {
  // There is no Error to fill here, so the errno the fault chose is dropped and the caller learns
  // only that the call failed.
  return allowed("enumerate", root, nullptr) && FileSystemWrapper::enumerate(root, visit, onError);
}

bool FaultyFileSystem::setExcludedFromBackup(const fs::path& item, Error* error) const {
  return allowed("setExcludedFromBackup", item, error) &&
         FileSystemWrapper::setExcludedFromBackup(item, error);
}

std::optional<std::string> FaultyFileSystem::readFile(const fs::path& file, Error* error) const {
  if (!allowed("readFile", file, error)) return std::nullopt;
  return FileSystemWrapper::readFile(file, error);
}

void FaultyFileSystem::readFilesIn(const fs::path& folder, const std::vector<std::string>& names,
                                   const FileRead& read) const {
  // The target does the reading, and the fault is asked only when a file's result arrives. A
  // refused file may thus have been read already; its content is thrown away and the injected
  // error takes the place of the real result. The other files of the batch are not affected.
  FileSystemWrapper::readFilesIn(
      folder, names, [&](std::size_t i, std::optional<std::string> content, const Error& error) {
        Error refused;
        // Relies on the target reporting `i` as the position in `names`; the path is rebuilt from
        // it so that onName can match a single file of the batch.
        if (!allowed("readFile", folder / names[i], &refused))
          return read(i, std::nullopt, refused);
        read(i, std::move(content), error);
      });
}

namespace {

// Like the wrapped folder above, but the check also takes the operation's name, since one file has
// both a write ("append") and a read ("length") to ask about.
class FaultyAppendingFile final : public platform::AppendingFile {
 public:
  FaultyAppendingFile(std::unique_ptr<platform::AppendingFile> target,
                      std::function<bool(std::string_view, Error*)> allowed)
      : target_(std::move(target)), allowed_(std::move(allowed)) {}

  bool append(std::string_view bytes, Error* error) override {
    return allowed_("append", error) && target_->append(bytes, error);
  }
  std::optional<std::uint64_t> length(Error* error) const override {
    // "length" is not in the list of writes, so a disk that fills up through fromNthWrite still
    // answers the length of the file.
    if (!allowed_("length", error)) return std::nullopt;
    return target_->length(error);
  }

 private:
  std::unique_ptr<platform::AppendingFile> target_;
  std::function<bool(std::string_view, Error*)> allowed_;
};

}  // namespace

std::unique_ptr<platform::AppendingFile> FaultyFileSystem::openForAppending(const fs::path& file,
                                                                            bool truncate,
                                                                            Error* error) const {
  // Opening and appending advance the same count: with fromNthWrite(2, ...) the opening is write 1
  // and passes, and the first append is write 2 and fails.
  if (!allowed("openForAppending", file, error)) return nullptr;
  auto opened = FileSystemWrapper::openForAppending(file, truncate, error);
  if (!opened) return nullptr;
  // `file` is captured by value because the caller's path may be gone by the time of an append.
  // `this` is only a pointer, so the file system must outlive the appending file.
  return std::make_unique<FaultyAppendingFile>(
      std::move(opened), [this, file](std::string_view operation, Error* failure) {
        return allowed(operation, file, failure);
      });
}

std::optional<std::uint64_t> FaultyFileSystem::fileLength(const fs::path& file,
                                                          Error* error) const {
  if (!allowed("fileLength", file, error)) return std::nullopt;
  return FileSystemWrapper::fileLength(file, error);
}

bool FaultyFileSystem::moveItem(const fs::path& from, const fs::path& to, Error* error) const {
  // The fault sees `from` alone, so onName cannot pick out a move by the name it moves to.
  return allowed("moveItem", from, error) && FileSystemWrapper::moveItem(from, to, error);
}

std::optional<std::uint64_t> FaultyFileSystem::availableSpace(const fs::path& anyPath,
                                                              Error* error) const {
  if (!allowed("availableSpace", anyPath, error)) return std::nullopt;
  return FileSystemWrapper::availableSpace(anyPath, error);
}

// Answers a copy made under the lock, so a test can walk through it while other threads go on
// recording.
std::vector<SyncRecordingFileSystem::Event> SyncRecordingFileSystem::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Replays the log in order, and the latest write of the file decides. A Deferred write leaves it
// not durable, a later successful sync makes it durable, and another Deferred write takes that
// back. Syncs before the first write do not count, and a file never written answers false. Paths
// are compared as given, so "a/./b" and "a/b" are different files here.
bool SyncRecordingFileSystem::madeDurable(const fs::path& file) const {
  std::lock_guard lock(mutex_);
  bool durable = false;
  bool written = false;
  for (const Event& event : events_) {
    if (event.operation == "writeFileAtomically" && event.path == file) {
      written = true;
      durable = event.ok && event.durability == Durability::Durable;
    } else if (event.operation == "syncFileSystem" && written && event.ok) {
      durable = true;
    }
  }
  return durable;
}

void SyncRecordingFileSystem::failSyncs(int errnoValue) { syncFailure_ = errnoValue; }

void SyncRecordingFileSystem::record(Event event) const {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

bool SyncRecordingFileSystem::writeFileAtomically(const fs::path& file, std::string_view bytes,
                                                  Durability durability, Error* error) const {
  // Only a Durable write includes a sync, so a Deferred one ignores the failure set by failSyncs
  // and takes the ordinary way below.
  const int failure = durability == Durability::Durable ? syncFailure_.load() : 0;
  if (failure == 0) {
    const bool ok = FileSystemWrapper::writeFileAtomically(file, bytes, durability, error);
    record({"writeFileAtomically", file, durability, ok});
    return ok;
  }
  // The file is replaced but not synced, and the sync's error is answered.
  if (FileSystemWrapper::writeFileAtomically(file, bytes, Durability::Deferred, error))
    setError(error, errorFromErrno(failure, file.string()));
  // Logged with the durability the caller asked for, not the Deferred passed to the target, and as
  // not ok, so madeDurable answers false for it. When the write itself failed, its own error is
  // kept.
  record({"writeFileAtomically", file, durability, false});
  return false;
}

bool SyncRecordingFileSystem::syncFileSystem(const fs::path& anyPath, Error* error) const {
  // Read once into a local, so that the test and the error use the same value even if another
  // thread calls failSyncs in between.
  const int failure = syncFailure_;
  bool ok = false;
  if (failure != 0) {
    setError(error, errorFromErrno(failure, anyPath.string()));
  } else {
    ok = FileSystemWrapper::syncFileSystem(anyPath, error);
  }
  record({"syncFileSystem", anyPath, Durability::Durable, ok});
  return ok;
}

namespace {

// Forks; the child applies `limit` (false: exit 125), runs `body` and exits
// with its answer.
ChildResult runInChild(const std::function<bool()>& limit, const std::function<int()>& body) {
  // Only the calling thread exists in the child. A mutex that another thread held at the fork
  // stays locked there, so `body` must not depend on one.
  const pid_t child = ::fork();
  // A failed fork answers the default result, exited = false and exitCode = -1, which looks the
  // same as a child killed by a signal.
  if (child < 0) return {};
  if (child == 0) {
    // The limit is applied after the fork, so it binds the child alone and the test process keeps
    // its own.
    if (!limit()) ::_exit(125);
    // Stays 126 when `body` throws; the exception must not unwind into the child's copy of the
    // test runner. A body that itself answers 125 or 126 cannot be told apart from these two
    // cases.
    int code = 126;
    try {
      code = body();
    } catch (...) {
    }
    // _exit: the parent's atexit handlers and buffers are not the child's.
    ::_exit(code);
  }
  int status = 0;
  // A signal handled in the parent can interrupt the wait with EINTR while the child still runs,
  // so the wait is repeated; giving up then would leave the child unreaped.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return {};
  }
  if (!WIFEXITED(status)) return {};
  // Only the low 8 bits of an exit code survive: a body that answers 256 is reported as 0, and -1
  // as 255. Keep its answers between 0 and 255.
  return {true, WEXITSTATUS(status)};
}

}  // namespace

ChildResult runWithFileSizeLimit(std::size_t maxFileSize, const std::function<int()>& body) {
  return runInChild(
      [maxFileSize] {
        // Without this the kernel ends the child with SIGXFSZ instead of
        // answering the write with EFBIG.
        ::signal(SIGXFSZ, SIG_IGN);
        // A write that crosses the limit is first cut short: with a limit of 4096 and a file of
        // 4000 bytes, writing 200 stores 96, and the next write fails with EFBIG.
        const rlimit limit{maxFileSize, maxFileSize};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
      },
      body);
}

ChildResult runInForkedChild(const std::function<int()>& body) {
  // This limit cannot fail, so an exit code of 125 here comes from `body` itself.
  return runInChild([] { return true; }, body);
}

ChildResult runWithNoFreeDescriptor(const std::function<int()>& body) {
  return runInChild(
      [] {
        // dup answers the lowest free number, which is what the next open would get. It needs
        // descriptor 0 to be open; otherwise it fails and the child exits with 125.
        const int lowestFree = ::dup(0);
        if (lowestFree < 0) return false;
        ::close(lowestFree);
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        // The limit is one above the highest number that may be handed out. With 0 to 6 open, the
        // lowest free is 7, and a limit of 7 leaves no number to give. Descriptors already open
        // keep working, even above the limit, but closing one below it makes room for an open
        // again.
        limit.rlim_cur = static_cast<rlim_t>(lowestFree);
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
      },
      body);
}

void Gate::arm() {
  std::lock_guard lock(mutex_);
  armed_ = true;
  // Clearing both flags lets one gate be used again, and forgets a release that came before
  // arming.
  holding_ = released_ = false;
}

bool Gate::pass() {
  std::unique_lock lock(mutex_);
  // Reads and clears the flag in one step under the lock, so of several threads arriving together
  // only one is held; the others go straight on with false.
  if (!std::exchange(armed_, false)) return false;
  holding_ = true;
  // The predicate covers spurious wake-ups and a release that came after arming but before this
  // call, which then does not wait at all. The lock is given up while waiting, so holding() and
  // release() can get in. The answer is true even when the time ran out.
  changed_.wait_for(lock, bound_, [this] { return released_; });
  return true;
}

// Nothing is notified when the hold begins, so a test has to poll this before acting on the held
// call.
bool Gate::holding() const {
  std::lock_guard lock(mutex_);
  return holding_;
}

void Gate::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

}  // namespace vantrel::testing
