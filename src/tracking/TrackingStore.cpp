/*
 * Keeps an ordered list of text records in memory and mirrors it to one file, reading and writing
 * on the background queue while the store's own state stays on the main thread. `records_` is the
 * list callers see and `written_` what the file is known to hold. A change waits in `pending_`,
 * moves to `writing_` when a write starts, and gets its callback when that write ends. The end of
 * loading and a failed write both rebuild `records_` by replaying `pending_` on `written_`. A
 * store runs one write at a time, and its end starts the next if changes are waiting.
 */
#include "tracking/TrackingStore.h"

#include <algorithm>
#include <mutex>

#include "editions/VNTFileManagement.h"
#include "platform/BackgroundQueue.h"
#include "platform/Context.h"
#include "platform/JsonText.h"
#include "platform/KeyedArchive.h"
#include "platform/MainThread.h"

namespace vantrel {

namespace {

// Writers of the store file take turns, whichever context they belong to.
std::mutex& fileLock() {
  // Local to the function, so it is initialised exactly once even when two background threads get
  // here first together.
  static std::mutex lock;
  return lock;
}

}  // namespace

// One durable write of the whole store: made on the main thread, carried
// out on the background queue, answered on the main thread.
struct TrackingStore::Write {
  Records records;
  std::filesystem::path path;
  std::shared_ptr<platform::FileSystem> files;
  bool ok = false;
  Error error;

  // On the background queue: touches only what it holds.
  void run() {
    // The views point into texts owned by `records`, which this object holds for the whole run.
    std::vector<std::string_view> texts;
    texts.reserve(records.size());
    for (const Record& record : records) texts.push_back(record->text);
    const auto bytes = platform::keyed::archiveStringArray(texts, &error);
    if (!bytes) return;
    // Taken only after encoding, so other stores wait for the file write alone. `ok` stays false
    // on each earlier exit.
    std::lock_guard lock(fileLock());
    ok = files->writeFileAtomically(path, *bytes, platform::Durability::Durable, &error);
  }
};

std::shared_ptr<TrackingStore> TrackingStore::sharedTrackingStore() {
  return Context::current().shared<TrackingStore>();
}

std::shared_ptr<TrackingStore> TrackingStore::makeShared() {
  std::shared_ptr<TrackingStore> store(new TrackingStore());
  // Cannot move into the constructor: `startLoad` needs `weak_from_this`, which is empty until a
  // shared_ptr owns the store.
  store->startLoad();
  return store;
}

std::optional<std::filesystem::path> TrackingStore::trackingDataFilePath(Error* error) {
  const auto directory = VNTFileManagement::trackingDataStorageDirectory(true, error);
  if (!directory) return std::nullopt;
  return *directory / "wip_tracking_store.dat";
}

std::optional<std::vector<std::string>> TrackingStore::loadTrackingStore(Error* error) {
  const auto path = trackingDataFilePath(error);
  if (!path) return std::nullopt;
  return readTrackingStore(files(), xmlPropertyLists(), *path, error);
}

// Takes its services as arguments and touches no member, so the background load and the direct
// read on the main thread can share it.
std::optional<std::vector<std::string>> TrackingStore::readTrackingStore(
    const platform::FileSystem& files, const platform::plist::XmlConverter* xml,
    const std::filesystem::path& path, Error* error) {
  const auto bytes = files.readFile(path, error);
  if (!bytes) return std::nullopt;
  return platform::keyed::unarchiveStringArray(*bytes, error, xml);
}

void TrackingStore::startLoad() {
  struct Load {
    std::optional<Records> records;
    Error error;
  };
  Load failed;
  const auto path = trackingDataFilePath(&failed.error);
  // Without a path the load ends in this same turn, so the store is already loaded, and empty,
  // when `makeShared` returns it.
  if (!path) return finishLoad(std::nullopt, failed.error);
  std::weak_ptr<TrackingStore> weak = weak_from_this();
  platform::runInBackground<Load>(
      background(),
      [files = Context::current().platform().files,
       xml = Context::current().platform().xmlPropertyLists, path = *path] {
        Load load;
        auto texts = readTrackingStore(*files, xml.get(), path, &load.error);
        if (!texts) return load;
        load.records.emplace();
        load.records->reserve(texts->size());
        for (auto& text : *texts) load.records->push_back(makeRecord(std::move(text)));
        return load;
      },
      [weak](Load load) {
        if (auto self = weak.lock()) self->finishLoad(std::move(load.records), load.error);
      });
}

void TrackingStore::finishLoad(std::optional<Records> records, const Error& error) {
  if (!records && error.code != kFileNoSuchFileError)
    logf("Tracking store unreadable, starting empty: %s", error.description.c_str());
  written_ = records ? std::move(*records) : Records{};
  // Changes made while the file was read come after what it holds.
  records_ = written_;
  // `pending_` still holds each change made during the read. With A and B in the file and A
  // removed meanwhile, that removal found nothing in `records_` then, but replayed here it leaves
  // B.
  for (const auto& change : pending_) apply(records_, change);
  loading_ = false;
  if (!pending_.empty()) startWrite();
  // Run last, when `loaded()` is true and the lists are settled. The list is moved out first
  // because a callback may call back into the store.
  auto waiting = std::move(waitingForLoad_);
  waitingForLoad_.clear();
  for (auto& ready : waiting) ready();
}

void TrackingStore::whenLoaded(std::function<void()> ready) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  if (loading_) return waitingForLoad_.push_back(std::move(ready));
  ready();
}

std::vector<std::string> TrackingStore::records() const {
  VANTREL_CHECK_ON_MAIN_THREAD();
  std::vector<std::string> texts;
  texts.reserve(records_.size());
  for (const Record& record : records_) texts.push_back(record->text);
  return texts;
}

std::optional<nlohmann::json> TrackingStore::trackingHashOf(std::string_view record) {
  const auto parsed = platform::parseJsonText(record);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto found = parsed->find("tracking_hash");
  if (found == parsed->end() || found->is_null()) return std::nullopt;
  return *found;
}

std::vector<nlohmann::json> TrackingStore::storedHashes() const {
  VANTREL_CHECK_ON_MAIN_THREAD();
  std::vector<nlohmann::json> hashes;
  if (loading_) {
    // Blocks the main thread on a file read, and leaves out changes still waiting for the first
    // write.
    for (const auto& record : loadTrackingStore(nullptr).value_or(std::vector<std::string>{}))
      if (auto hash = trackingHashOf(record)) hashes.push_back(std::move(*hash));
    return hashes;
  }
  hashes.reserve(written_.size());
  for (const Record& record : written_) {
    // The outer optional says whether the text has been parsed, the inner one whether a hash was
    // found, so a record without a hash is not parsed again.
    if (!record->hash) record->hash = trackingHashOf(record->text);
    if (*record->hash) hashes.push_back(**record->hash);
  }
  return hashes;
}

TrackingStore::Record TrackingStore::makeRecord(std::string text) {
  return std::make_shared<const Entry>(Entry{std::move(text), std::nullopt});
}

void TrackingStore::append(std::string record, Written written) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  add({false, makeRecord(std::move(record)), std::move(written)});
}

void TrackingStore::remove(const std::string& record, Written written) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  add({true, makeRecord(record), std::move(written)});
}

// Removal compares texts, not pointers, since `remove` wraps its argument in a new entry.
// Replaying a removal that matches nothing is harmless.
void TrackingStore::apply(Records& records, const Change& change) {
  if (change.removal)
    std::erase_if(records,
                  [&](const Record& record) { return record->text == change.record->text; });
  else
    records.push_back(change.record);
}

void TrackingStore::add(Change change) {
  apply(records_, change);
  pending_.push_back(std::move(change));
  // In each of these cases a later step picks up `pending_`: `finishLoad`, `finishWrite` or the
  // turn already posted.
  if (loading_ || writeInFlight_ || writeScheduled_) return;
  writeScheduled_ = true;
  // A store dropped with its context before the turn comes writes nothing.
  std::weak_ptr<TrackingStore> weak = weak_from_this();
  mainQueue().post([weak] {
    if (auto self = weak.lock()) self->startWrite();
  });
}

void TrackingStore::startWrite() {
  writeScheduled_ = false;
  // A write in flight takes up what is pending when it is over.
  if (writeInFlight_ || pending_.empty()) return;
  // Moved before the path is looked up, so that a missing path still reaches these changes'
  // callbacks through `finishWrite`.
  writing_ = std::move(pending_);
  pending_.clear();
  auto write = std::make_shared<Write>();
  const auto path = trackingDataFilePath(&write->error);
  if (!path) return finishWrite(*write);
  logf("Writing %zu tracking records to %s", records_.size(), path->c_str());
  // Copies pointers to the entries. Later changes alter `records_` but not this snapshot.
  write->records = records_;
  write->path = *path;
  write->files = Context::current().platform().files;
  writeInFlight_ = true;
  std::weak_ptr<TrackingStore> weak = weak_from_this();
  background().run([write] { write->run(); },
                   [weak, write] {
                     if (auto self = weak.lock()) self->finishWrite(*write);
                   });
}

void TrackingStore::finishWrite(Write& write) {
  writeInFlight_ = false;
  auto changes = std::move(writing_);
  writing_.clear();
  if (write.ok) {
    // Takes the snapshot, not `records_`, which may already hold changes made during the write.
    written_ = std::move(write.records);
  } else {
    logf("Error saving tracking data: %s", write.error.description.c_str());
    // If the file holds A, the failed write added B and C came during it, `records_` goes from A,
    // B, C back to A and then to A, C.
    records_ = written_;
    for (const auto& change : pending_) apply(records_, change);
  }
  for (auto& change : changes)
    if (change.written) change.written(write.ok ? nullptr : &write.error);
  // Also covers changes the callbacks have just made. If `add` posted a turn for them, that turn
  // finds nothing pending or a write in flight, and returns.
  if (!pending_.empty()) startWrite();
}

}  // namespace vantrel
