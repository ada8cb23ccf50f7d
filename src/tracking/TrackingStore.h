#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace vantrel {

// The tracking store file "wip_tracking_store.dat": a keyed archive whose
// root is an array of strings, each one tracking record as compact JSON
// text, oldest first.
struct TrackingStore {
  // The store file's path, or nothing when the data directory cannot be had.
  static std::optional<std::filesystem::path> trackingDataFilePath(Error* error);

  // The stored records, or nothing with an error when the file is missing
  // or unreadable.
  static std::optional<std::vector<std::string>> loadTrackingStore(Error* error);
};

}  // namespace vantrel
