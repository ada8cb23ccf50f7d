#pragma once

#include <filesystem>
#include <memory>

#include "platform/Error.h"
#include "platform/MainQueue.h"
#include "platform/Unzipper.h"

namespace vantrel::platform {

// Errors of the unzipper travel in this domain with one of the codes below;
// the description names the archive and, when one is at fault, the entry.
inline constexpr const char* kZipErrorDomain = "VantrelZipErrorDomain";
inline constexpr long kZipErrorCannotOpen = 1;   // the archive is missing or unreadable
inline constexpr long kZipErrorCorrupt = 2;      // not a zip, damaged, truncated, bad CRC
inline constexpr long kZipErrorUnsafeEntry = 3;  // an entry would land outside or is special
inline constexpr long kZipErrorCannotWrite = 4;  // the destination refused a write
inline constexpr long kZipErrorStopped = 5;      // the unzipper went while unpacking

// Unpacks zip archives (zip64 included) with libarchive.
//
// On success, every entry is in `destination`: folders are created, files
// replace files of the same relative path, links are kept as links. Files
// get mode 0644 and folders 0755, narrowed by the archive's own mode and the
// process umask but never below owner read/write (and search for folders),
// so that a later package can replace them; setuid, setgid and owners are
// never restored.
//
// On failure, answers false and fills `error` (domain kZipErrorDomain). A
// missing or unreadable archive, or one with a device, fifo or socket entry,
// is refused before `destination` is touched; other failures stop at the
// faulty entry, keep the entries before it and remove the faulty entry's
// partial file. Nothing is ever written outside `destination`: entry paths
// and link targets are resolved lexically and refused when they climb out
// (a link target may climb only before it descends), and nothing is written
// through a symbolic link found on disk.
//
// unzip() is safe to call from any thread, one call at a time per
// destination. Memory does not grow with the size of the entries.
// Background jobs run on one worker thread, started with the first job and
// joined when the unzipper goes; their answers go to `mainQueue`. Without a
// main queue, unzipInBackground unpacks on the calling thread and calls
// `done` before it returns.
class LibarchiveUnzipper final : public Unzipper {
 public:
  explicit LibarchiveUnzipper(std::shared_ptr<MainQueue> mainQueue = nullptr);
  ~LibarchiveUnzipper() override;
  LibarchiveUnzipper(const LibarchiveUnzipper&) = delete;
  LibarchiveUnzipper& operator=(const LibarchiveUnzipper&) = delete;

  [[nodiscard]] bool unzip(const std::filesystem::path& archive,
                           const std::filesystem::path& destination, Error* error) const override;
  std::optional<std::uint64_t> unpackedSize(const std::filesystem::path& archive,
                                            Error* error) const override;
  void unzipInBackground(const std::filesystem::path& archive,
                         const std::filesystem::path& destination, UnzipDone done) override;

  struct Worker;

 private:
  std::shared_ptr<MainQueue> mainQueue_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace vantrel::platform
