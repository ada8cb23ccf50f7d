#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Export.h"
#include "platform/FileSystem.h"
#include "platform/PropertyList.h"

namespace vantrel {

// The tracking records of this process, oldest first, and their file
// "wip_tracking_store.dat": a keyed archive whose root is an array of
// strings, each one record as compact JSON text. One store per process,
// shared by every tracking command, so that each change applies to the
// records as they are now and no command writes back a stale copy.
//
// The file is read on the background queue when the store is made, so the
// main loop keeps turning meanwhile: changes made before it is read wait in
// the first write, and whatever needs the records waits with `whenLoaded`.
//
// Changes are durable before they are confirmed. Writes are grouped: the
// changes of one main-loop turn start a write of the whole store (encoded,
// written to a temporary file, fsynced and renamed over the file on the
// background queue), and every change made while that write runs goes into
// the next one. When a write is on disk, each of its changes' `written`
// callbacks runs, in order. When it fails, its changes are undone (the file
// still holds what it held; later changes stay) and each callback gets the
// error. Main thread only.
class VANTREL_EXPORT TrackingStore : public std::enable_shared_from_this<TrackingStore> {
 public:
  // Called once the change is on disk (null), or with why it is not.
  using Written = std::function<void(const Error* failure)>;

  // The shared store, whose file starts being read on first use; a missing
  // or unreadable file reads as no records.
  static std::shared_ptr<TrackingStore> sharedTrackingStore();
  static std::shared_ptr<TrackingStore> makeShared();

  // The store file's path, or nothing when the data directory cannot be had.
  static std::optional<std::filesystem::path> trackingDataFilePath(Error* error);

  // The records the file holds, or nothing with an error when the file is
  // missing or unreadable.
  static std::optional<std::vector<std::string>> loadTrackingStore(Error* error);

  // The "tracking_hash" of a stored record, or nothing when the record is
  // not a JSON object with one.
  static std::optional<nlohmann::json> trackingHashOf(std::string_view record);

  // Runs `ready` once the file has been read: at once when it has been,
  // otherwise on a later turn, in the order asked.
  void whenLoaded(std::function<void()> ready);
  bool loaded() const { return !loading_; }

  // Once loaded: the records with every change made so far, written or not
  // yet.
  std::vector<std::string> records() const;
  bool empty() const { return records_.empty(); }

  // The hashes of the records the file holds, oldest first. Once loaded,
  // without reading the file (this process alone writes it), each hash read
  // from its record once; before, from the file itself.
  std::vector<nlohmann::json> storedHashes() const;

  // Adds `record` as the newest.
  void append(std::string record, Written written);

  // Removes every record equal to `record` (none may be).
  void remove(const std::string& record, Written written);

 private:
  // One append or removal, kept until its write is over: a failed write
  // undoes its changes by replaying the later ones onto what the file holds.
  // A record's text, shared by the store and the writes in flight, so that
  // starting a write copies no text. Its hash is read from the text when
  // first asked for, on the main thread; writes read only the text.
  struct Entry {
    std::string text;
    mutable std::optional<std::optional<nlohmann::json>> hash;
  };
  using Record = std::shared_ptr<const Entry>;
  static Record makeRecord(std::string text);
  using Records = std::vector<Record>;
  struct Change {
    bool removal = false;
    Record record;
    Written written;
  };
  struct Write;

  TrackingStore() = default;
  static std::optional<std::vector<std::string>> readTrackingStore(
      const platform::FileSystem& files, const platform::plist::XmlConverter* xml,
      const std::filesystem::path& path, Error* error);
  static void apply(Records& records, const Change& change);
  void startLoad();
  void finishLoad(std::optional<Records> records, const Error& error);
  void add(Change change);
  void startWrite();
  void finishWrite(Write& write);

  // Until the file is read: only the changes made since.
  Records records_;
  // What the file holds.
  Records written_;
  // Changes not yet in a write, and those of the write in flight.
  std::vector<Change> pending_;
  std::vector<Change> writing_;
  bool writeScheduled_ = false;
  bool writeInFlight_ = false;
  bool loading_ = true;
  std::vector<std::function<void()>> waitingForLoad_;
};

}  // namespace vantrel
