#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace vantrel {

// The tracking records of this process, oldest first, and their file
// "wip_tracking_store.dat": a keyed archive whose root is an array of
// strings, each one record as compact JSON text. One store per process,
// shared by every tracking command, so that each change applies to the
// records as they are now and no command writes back a stale copy.
//
// Changes are durable before they are confirmed: the changes made during one
// main-loop turn are written together, whole and atomically, on a later turn,
// and then each one's `written` callback runs, in order. When the write
// fails, every change of that write is undone (the file still holds what it
// held) and each callback gets the error. Main thread only.
class TrackingStore : public std::enable_shared_from_this<TrackingStore> {
 public:
  // Called once the change is on disk (null), or with why it is not.
  using Written = std::function<void(const Error* failure)>;

  // The shared store, read from its file on first use; a missing or
  // unreadable file reads as no records.
  static std::shared_ptr<TrackingStore> sharedTrackingStore();
  static std::shared_ptr<TrackingStore> makeShared();

  // The store file's path, or nothing when the data directory cannot be had.
  static std::optional<std::filesystem::path> trackingDataFilePath(Error* error);

  // The records the file holds, or nothing with an error when the file is
  // missing or unreadable.
  static std::optional<std::vector<std::string>> loadTrackingStore(Error* error);

  // The records with every change made so far, written or not yet.
  const std::vector<std::string>& records() const { return records_; }

  // Adds `record` as the newest.
  void append(std::string record, Written written);

  // Removes every record equal to `record` (none may be).
  void remove(const std::string& record, Written written);

 private:
  TrackingStore() = default;
  void scheduleWrite();
  void writePending();

  std::vector<std::string> records_;
  // What the file holds: the records to go back to when a write fails.
  std::vector<std::string> written_;
  std::vector<Written> waiting_;
  bool writeScheduled_ = false;
};

}  // namespace vantrel
