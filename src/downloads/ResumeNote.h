#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "editions/VNTFileManagement.h"
#include "platform/Export.h"

namespace vantrel {

// What a package cut short needs to go on after the shell ended: kept
// beside the partial "zipDownloads/<id>.zip" as "<id>.zip.resume". A
// partial package is resumed only when its note is there, reads whole and
// matches the new download: the same URL, the same expected SHA-256, and no
// more bytes on disk than the whole package has.
struct VANTREL_EXPORT ResumeNote {
  std::string url;
  // The first answer's strong ETag, else its Last-Modified: sent back as
  // If-Range, so that a package changed since starts again.
  std::string validator;
  // The whole package's length.
  std::int64_t length = 0;
  // The SHA-256 the web service gave for it (64 hex digits), or empty.
  std::string sha256;

  bool operator==(const ResumeNote&) const = default;

  // Whether `validator` can go back to the server as If-Range: a strong
  // ETag or a date, printable ASCII, at most a kilobyte. A weak ETag
  // ("W/...") cannot: a range of it may not fit the bytes on disk.
  static bool usableValidator(std::string_view validator);

  static fs::path pathFor(const fs::path& zipFile);
  // Nothing when the note is missing, does not parse, or is not whole.
  static std::optional<ResumeNote> read(const fs::path& zipFile);
  // Written whole (a temporary file renamed over the note).
  bool write(const fs::path& zipFile, Error* error) const;
};

}  // namespace vantrel
