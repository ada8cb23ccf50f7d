#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/Error.h"

namespace vantrel::platform {

// Unpacks zip packages.
class Unzipper {
 public:
  virtual ~Unzipper() = default;

  // Unpacks every entry of the zip archive `archive` into `destination`
  // (created if missing), replacing files of the same relative path and
  // keeping other files. Streams: memory does not grow with the package.
  // Answers false with an error, leaving nothing outside `destination`, for
  // an archive that is missing, corrupt or truncated, an entry whose CRC
  // does not match, and an entry that is absolute, climbs out with "..", is
  // a link leading outside, or is a device, fifo or socket. Entries unpacked
  // before such a failure stay. Any thread; one call at a time per
  // destination.
  [[nodiscard]] virtual bool unzip(const std::filesystem::path& archive,
                                   const std::filesystem::path& destination,
                                   Error* error) const = 0;

  // The sum of the unpacked sizes that the archive's central directory
  // records for its entries, read without unpacking. Nothing with the error
  // for an archive that is missing or has no readable central directory.
  // Any thread.
  virtual std::optional<std::uint64_t> unpackedSize(const std::filesystem::path& archive,
                                                    Error* error) const = 0;

  // What a background unpacking ends with: nothing on success, else why.
  using UnzipDone = std::function<void(const std::optional<Error>& failure)>;

  // Unpacks as unzip() does, on a worker thread of the platform layer so
  // that the main loop keeps running. Each unpacked file starts on its way
  // to the disk as soon as it is complete, without waiting for it: a caller
  // that needs the files durable syncs their file system afterwards
  // (FileSystem::syncFileSystem), which then finds little left to write.
  // `done` then runs on the main thread as a main-queue task; it is also
  // destroyed there. Jobs run one
  // at a time in the order given. When the unzipper goes first, a running
  // job stops at its next entry and `done` is not called. Main thread only.
  virtual void unzipInBackground(const std::filesystem::path& archive,
                                 const std::filesystem::path& destination, UnzipDone done) = 0;
};

}  // namespace vantrel::platform
