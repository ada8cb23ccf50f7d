#pragma once

#include <filesystem>

#include "platform/Error.h"

namespace vantrel {

class VNTZipUtilities {
 public:
  VNTZipUtilities() = delete;

  // Unpacks the zip package at `archive` into `directory`. Answers false
  // with an error for a missing, corrupt or hostile package; never writes
  // outside `directory`.
  static bool unzipDataAtURL(const std::filesystem::path& archive,
                             const std::filesystem::path& directory, Error* error);
};

}  // namespace vantrel
