#pragma once

#include <filesystem>

#include "platform/Error.h"

namespace vantrel::platform {

// Unpacks zip packages. Any thread; one call at a time per destination.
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
  // before such a failure stay.
  [[nodiscard]] virtual bool unzip(const std::filesystem::path& archive,
                                   const std::filesystem::path& destination,
                                   Error* error) const = 0;
};

}  // namespace vantrel::platform
