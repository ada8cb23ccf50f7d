#include "tracking/TrackingStore.h"

#include <algorithm>
#include <mutex>

#include "editions/VNTFileManagement.h"
#include "platform/Context.h"
#include "platform/KeyedArchive.h"

namespace vantrel {

namespace {

// Writers of the store file take turns, whichever context they belong to.
std::mutex& fileLock() {
  static std::mutex lock;
  return lock;
}

bool writeFile(const std::vector<std::string>& records, Error* error) {
  const auto path = TrackingStore::trackingDataFilePath(error);
  if (!path) return false;
  logf("Writing %zu tracking records to %s", records.size(), path->c_str());
  std::vector<platform::keyed::Value> items;
  items.reserve(records.size());
  for (const auto& record : records) items.push_back(platform::keyed::Value::string(record));
  const auto bytes =
      platform::keyed::archive(platform::keyed::Value::array(std::move(items)), error);
  if (!bytes) return false;
  std::lock_guard lock(fileLock());
  return files().writeFileAtomically(*path, *bytes, platform::Durability::Durable, error);
}

}  // namespace

std::shared_ptr<TrackingStore> TrackingStore::sharedTrackingStore() {
  return Context::current().shared<TrackingStore>();
}

std::shared_ptr<TrackingStore> TrackingStore::makeShared() {
  std::shared_ptr<TrackingStore> store(new TrackingStore());
  Error error;
  if (auto records = loadTrackingStore(&error)) {
    store->records_ = std::move(*records);
  } else if (error.code != kFileNoSuchFileError) {
    logf("Tracking store unreadable, starting empty: %s", error.description.c_str());
  }
  store->written_ = store->records_;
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

void TrackingStore::append(std::string record, Written written) {
  records_.push_back(std::move(record));
  waiting_.push_back(std::move(written));
  scheduleWrite();
}

void TrackingStore::remove(const std::string& record, Written written) {
  std::erase(records_, record);
  waiting_.push_back(std::move(written));
  scheduleWrite();
}

void TrackingStore::scheduleWrite() {
  if (writeScheduled_) return;
  writeScheduled_ = true;
  // A store dropped with its context before the turn comes writes nothing.
  std::weak_ptr<TrackingStore> weak = weak_from_this();
  mainQueue().post([weak] {
    if (auto self = weak.lock()) self->writePending();
  });
}

void TrackingStore::writePending() {
  writeScheduled_ = false;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  Error error;
  const bool ok = writeFile(records_, &error);
  if (ok) {
    written_ = records_;
  } else {
    logf("Error saving tracking data: %s", error.description.c_str());
    records_ = written_;
  }
  for (auto& written : waiting)
    if (written) written(ok ? nullptr : &error);
}

}  // namespace vantrel
