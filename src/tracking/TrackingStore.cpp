#include "tracking/TrackingStore.h"

#include "editions/VNTFileManagement.h"
#include "platform/Context.h"
#include "platform/KeyedArchive.h"

namespace vantrel {

std::optional<std::filesystem::path> TrackingStore::trackingDataFilePath(Error* error) {
  const auto directory = VNTFileManagement::trackingDataStorageDirectory(true, error);
  if (!directory) return std::nullopt;
  return *directory / "wip_tracking_store.dat";
}

std::optional<std::vector<std::string>> TrackingStore::loadTrackingStore(Error* error) {
  const auto path = trackingDataFilePath(error);
  if (!path) return std::nullopt;
  const auto bytes = files().readFile(*path, error);
  if (!bytes) return std::nullopt;
  const auto root = platform::keyed::unarchive(*bytes, error);
  if (!root) return std::nullopt;
  if (!root->isArray()) {
    setError(error, {kCocoaErrorDomain, platform::keyed::kCoderReadCorruptError,
                     "The tracking store does not hold an array."});
    return std::nullopt;
  }
  std::vector<std::string> records;
  for (const auto& item : root->items())
    if (item.isString()) records.push_back(item.asString());
  return records;
}

}  // namespace vantrel
