#include "downloads/VNTDownloadManager.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "editions/EditionFolders.h"
#include "editions/VNTEditionManagement.h"
#include "platform/Context.h"
#include "platform/JsonText.h"

namespace vantrel {

using nlohmann::json;

namespace {

constexpr const char* kLocalAppsKey = "local_apps";
// What the web application may leave under "local_apps" is read only
// within these bounds.
constexpr std::size_t kMaximumLocalAppsText = 16 * 1024 * 1024;
constexpr int kMaximumLocalAppsNesting = 64;

std::int64_t integerMember(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto found = object.find(key);
  return found == object.end() ? 0 : integerValue(*found);
}

json newLocalApp(const json& meta, std::int64_t applicationID, EditionID editionID) {
  const auto name = meta.find("application_name");
  return json{
      {"application_mode", "external"},
      {"assets", json::array({meta})},
      {"authentication", ""},
      {"icon", "<null>"},
      {"id", "null"},
      {"legacyId", applicationID},
      {"legacy", true},
      // Without a name from the service the entry still has one to show.
      {"name", name != meta.end() ? *name : json("")},
      {"startingPageId", editionID != 0},
      {"test_mode", false},
      {"user",
       {{"auth_token", ""},
        {"email", ""},
        {"id", applicationID},
        {"legacy", {{"auth_token", ""}, {"id", applicationID}}}}},
  };
}

std::string byteCount(std::uint64_t bytes) {
  return std::to_string(static_cast<unsigned long long>(bytes)) + " bytes";
}

// The folder a package unpacks into before it replaces the edition's
// folder: hidden, beside it, so on the same file system.
constexpr std::string_view kStagingSuffix = ".installing";
constexpr std::string_view kUnrecordedSuffix = ".unrecorded";

fs::path stagingFolder(const fs::path& dataDirectory, EditionID editionID) {
  return dataDirectory /
         ("." + VNTFileManagement::editionDirectoryName(editionID) + std::string(kStagingSuffix));
}

// Left in the data directory while a placed edition is not yet recorded in
// the registry and "local_apps": a launch that finds it finishes the job.
fs::path unrecordedMarker(const fs::path& dataDirectory, EditionID editionID) {
  return dataDirectory / ("." + VNTFileManagement::editionDirectoryName(editionID) +
                          std::string(kUnrecordedSuffix));
}

// The edition a hidden entry of the data directory belongs to, when its
// name is "." + the edition's folder name + `suffix`.
std::optional<EditionID> editionOfHiddenEntry(const std::string& name, std::string_view suffix) {
  if (name.size() <= suffix.size() + 1 || name[0] != '.' || !name.ends_with(suffix))
    return std::nullopt;
  return editionIDFromDirectoryName(name.substr(1, name.size() - 1 - suffix.size()));
}

// Removes each item that exists; answers what could not be removed. Any
// thread: touches only `fileSystem`.
std::vector<std::string> removeEach(const platform::FileSystem& fileSystem,
                                    const std::vector<fs::path>& items) {
  std::vector<std::string> problems;
  for (const auto& item : items) {
    Error error;
    if (!item.empty() && fileSystem.exists(item) && !fileSystem.removeItem(item, &error))
      problems.push_back("Could not remove " + item.string() + ": " + error.description);
  }
  return problems;
}

void logEach(const std::vector<std::string>& lines) {
  for (const auto& line : lines) logf("%s", line.c_str());
}

}  // namespace

std::shared_ptr<VNTDownloadManager> VNTDownloadManager::sharedDownloadManager() {
  return Context::current().shared<VNTDownloadManager>();
}

std::shared_ptr<VNTDownloadManager> VNTDownloadManager::makeShared() {
  return std::make_shared<VNTDownloadManager>();
}

std::shared_ptr<VNTEditionDownload> VNTDownloadManager::downloadUnderWay(
    EditionID editionID) const {
  for (const auto& download : editionDownloads_)
    if (download->editionID() == editionID &&
        (download->isRunning() || installing_.count(editionID)))
      return download;
  return nullptr;
}

std::shared_ptr<VNTEditionDownload> VNTDownloadManager::downloadEditionZip(
    const std::string& url, EditionID editionID, PackageExpectation expected) {
  // A second transfer would delete the running one's file under it.
  if (auto busy = downloadUnderWay(editionID)) {
    logf("A download of %s is already under way.", editionName(editionID).c_str());
    return busy;
  }
  auto download = std::make_shared<VNTEditionDownload>(editionID, url, std::move(expected));
  editionDownloads_.push_back(download);
  download->setDelegate(weak_from_this());
  download->start();
  return download;
}

namespace {

// Waits, as a delegate of the manager, for the end of one edition's download.
class DownloadEndWaiter final : public VNTDownloadManagerDelegate {
 public:
  DownloadEndWaiter(EditionID editionID, std::function<void()> then)
      : editionID_(editionID), then_(std::move(then)) {}
  void downloadManagerDidCompleteDownloadOfEditionWithID(VNTDownloadManager& manager,
                                                         EditionID editionID) override {
    ended(manager, editionID);
  }
  void downloadManagerDidFailDownloadOfEditionWithID(VNTDownloadManager& manager,
                                                     EditionID editionID, const Error&) override {
    ended(manager, editionID);
  }

 private:
  void ended(VNTDownloadManager& manager, EditionID editionID) {
    if (editionID != editionID_ || !then_) return;
    auto then = std::move(then_);
    then_ = nullptr;
    // Taken out first: removing itself may drop the last reference to it.
    manager.removeDelegate(*this);
    then();
  }

  EditionID editionID_;
  std::function<void()> then_;
};

}  // namespace

void VNTDownloadManager::whenNotUnderWay(EditionID editionID, std::function<void()> then) {
  if (!downloadUnderWay(editionID)) return then();
  addDelegate(std::make_shared<DownloadEndWaiter>(editionID, std::move(then)));
}

json VNTDownloadManager::arrayForDownloadsJSONRepresentation() const {
  json report = json::array();
  for (const auto& download : editionDownloads_)
    report.push_back({{"edition_id", download->editionID()},
                      {"download_status", download->downloadStatusString()},
                      {"download_progress", download->downloadProgress()},
                      {"download_size", download->downloadSize()}});
  return report;
}

void VNTDownloadManager::reconcileLibrary() {
  const auto dataDirectory = VNTFileManagement::rootStorageDirectory(false, nullptr);
  const auto names = dataDirectory ? files().listNames(*dataDirectory, nullptr,
                                                       platform::FileSystem::Hidden::kInclude)
                                   : std::nullopt;
  if (!names) return;
  auto catalogue = VNTEditionManagement::sharedEditionManager();
  std::set<EditionID> installed;
  for (const auto& edition : catalogue->installedEditions()) installed.insert(edition->editionID);

  std::vector<fs::path> leftovers;
  std::vector<EditionID> unrecorded;
  for (const auto& name : *names) {
    if (editionOfHiddenEntry(name, kStagingSuffix)) {
      logf("Removing %s, left by an install that did not finish.", name.c_str());
      leftovers.push_back(*dataDirectory / name);
    } else if (const auto marked = editionOfHiddenEntry(name, kUnrecordedSuffix)) {
      unrecorded.push_back(*marked);
    } else if (const auto id = editionIDFromDirectoryName(name); id && !installed.count(*id)) {
      Error error;
      if (catalogue->registerEditionFoundOnDisk(*dataDirectory, *id, &error))
        logf("Registered %s, found complete on disk but missing from the registry%s%s",
             editionName(*id).c_str(), error.description.empty() ? "." : ": ",
             error.description.c_str());
    }
  }
  for (const EditionID id : unrecorded) {
    const auto edition = catalogue->editionForEditionID(id, false, nullptr);
    if (edition && edition->initializerDictionary) {
      logf("Bringing the list of local apps up to date with %s, whose install did not finish.",
           editionName(id).c_str());
      if (!recordInLocalApps(id, *edition->initializerDictionary)) continue;
    }
    leftovers.push_back(unrecordedMarker(*dataDirectory, id));
  }
  // Nothing downloads before the launch ends, so every package here was cut
  // short. Those whose note says how to go on stay for the next download
  // of their edition, which checks the note against what it is asked for;
  // the rest go now, on this thread: a download started later writes to the
  // same names. The rest goes on the background queue, before any install's
  // own steps there.
  const fs::path zips = VNTFileManagement::zipDownloadsDirectory(*dataDirectory);
  const auto found = files().listNames(zips, nullptr).value_or(std::vector<std::string>{});
  std::set<std::string> resumable;
  for (const auto& name : found) {
    if (!name.ends_with(".zip")) continue;
    const auto note = ResumeNote::read(zips / name);
    const auto length = files().fileLength(zips / name, nullptr);
    if (note && length && *length <= static_cast<std::uint64_t>(note->length)) {
      logf("Keeping the partial package zipDownloads/%s (%llu of %lld bytes) to resume.",
           name.c_str(), static_cast<unsigned long long>(*length),
           static_cast<long long>(note->length));
      resumable.insert(name);
      resumable.insert(ResumeNote::pathFor(name).string());
    }
  }
  std::vector<fs::path> packages;
  for (const auto& name : found) {
    if (resumable.count(name)) continue;
    logf("Removing the package zipDownloads/%s, left by a download that did not finish.",
         name.c_str());
    packages.push_back(zips / name);
  }
  logEach(removeEach(files(), packages));
  if (leftovers.empty()) return;
  const auto fileSystem = Context::current().platform().files;
  inBackground<std::vector<std::string>>(
      [fileSystem, leftovers] { return removeEach(*fileSystem, leftovers); }, logEach);
}

void VNTDownloadManager::addDelegate(std::shared_ptr<VNTDownloadManagerDelegate> delegate) {
  if (delegate) delegates_.push_back(std::move(delegate));
}

void VNTDownloadManager::removeDelegate(const VNTDownloadManagerDelegate& delegate) {
  std::erase_if(delegates_, [&](const auto& held) { return held.get() == &delegate; });
}

std::shared_ptr<VNTEditionDownload> VNTDownloadManager::registered(
    const VNTEditionDownload& download) const {
  for (const auto& held : editionDownloads_)
    if (held.get() == &download) return held;
  return nullptr;
}

json VNTDownloadManager::localApps() { return updatableLocalApps().value_or(json::array()); }

std::optional<json> VNTDownloadManager::updatableLocalApps() {
  const auto stored = preferences().value(kLocalAppsKey);
  if (stored && stored->is_array()) return *stored;
  if (!stored || !stored->is_string()) return json::array();
  const auto& text = stored->get_ref<const std::string&>();
  if (text.size() <= kMaximumLocalAppsText)
    if (auto list = platform::parseJsonText(text, nullptr, kMaximumLocalAppsNesting))
      return list->is_array() ? std::move(*list) : json::array();
  // JSON past the bounds the shell reads within is still the web
  // application's list, not text that does not parse: it is not ours to
  // replace.
  if (platform::isJsonText(text)) return std::nullopt;
  return json::array();
}

std::optional<std::string> VNTDownloadManager::localAppsText(const json& list) {
  std::string text = list.dump(2, ' ', false, json::error_handler_t::replace);
  if (text.size() > kMaximumLocalAppsText ||
      platform::jsonNestingDepth(text, kMaximumLocalAppsNesting) > kMaximumLocalAppsNesting)
    return std::nullopt;
  return text;
}

json VNTDownloadManager::localAppsWithEdition(const json& localApps, const json& meta) {
  const EditionID editionID = integerMember(meta, "edition_id");
  const std::int64_t applicationID = integerMember(meta, "edition_application_id");
  json updated = json::array();
  bool matched = false;
  for (const json& entry : localApps.is_array() ? localApps : json::array()) {
    if (integerMember(entry, "legacy") != 1) {
      updated.push_back(entry);
      matched = true;
      continue;
    }
    if (integerMember(entry, "legacyId") == applicationID) matched = true;
    const auto oldAssets = entry.find("assets");
    json assets = oldAssets != entry.end() && oldAssets->is_array() ? *oldAssets : json::array();
    bool replaced = false;
    for (json& asset : assets) {
      if (asset.is_object() && integerMember(asset, "edition_id") == editionID) {
        asset = meta;
        replaced = true;
      }
    }
    if (!replaced) assets.push_back(meta);
    json copy = entry;
    copy["assets"] = std::move(assets);
    updated.push_back(std::move(copy));
  }
  if (!matched) updated.push_back(newLocalApp(meta, applicationID, editionID));
  return updated;
}

void VNTDownloadManager::editionDownloadDidFinishLoading(VNTEditionDownload& download,
                                                         const fs::path& zipFile,
                                                         const json& meta) {
  const auto held = registered(download);
  if (!held) return;
  // From here until the notices, the edition's zip file and folders are
  // this install's: a new download of the edition waits for its end.
  installing_.insert_or_assign(download.editionID(), Context::current().beginActivity());
  auto job = std::make_shared<Install>(Install{held, nullptr, zipFile, meta, {}, {}});
  const auto unusable = [&](const std::string& why) {
    failInstall(job, {kDownloadErrorDomain, 4,
                      "The web service's description of " + editionName(download.editionID()) +
                          " is not usable: " + why});
  };
  try {
    job->edition = std::make_shared<VNTEdition>(meta, std::nullopt);
  } catch (const InvalidEditionError& invalid) {
    return unusable(invalid.what());
  }
  if (!checkPackage(job)) return;
  // What the shell writes into "local_apps" it must be able to read back.
  if (const auto apps = updatableLocalApps();
      apps && !localAppsText(localAppsWithEdition(*apps, meta)))
    return unusable("it is too large or too deeply nested to keep in the list of local apps.");
  install(job);
}

bool VNTDownloadManager::checkPackage(const std::shared_ptr<Install>& job) {
  const auto& download = *job->download;
  job->digest = download.packageDigest();
  Error error;
  if (job->digest) {
    if (packageMatches(download.editionID(), *job->digest, download.expected(),
                       download.serverDigest(), &error))
      return true;
  } else {
    // Without a digest only a package that nothing vouches for installs.
    if (!download.expected().sha256 && !download.serverDigest() &&
        !bundle().infoValue(kEditionPublicKeyKey))
      return true;
    error = {kDownloadErrorDomain, kDownloadErrorPackageMismatch,
             "The package of " + editionName(download.editionID()) +
                 " could not be checked, so it was not installed."};
  }
  failInstall(job, error);
  return false;
}

fs::path VNTDownloadManager::Install::staging() const {
  return stagingFolder(dataDirectory, download->editionID());
}

fs::path VNTDownloadManager::Install::marker() const {
  return unrecordedMarker(dataDirectory, download->editionID());
}

void VNTDownloadManager::install(const std::shared_ptr<Install>& job) {
  Error error;
  const auto dataDirectory = VNTFileManagement::rootStorageDirectory(true, &error);
  if (!dataDirectory) return failInstall(job, error);
  job->dataDirectory = *dataDirectory;

  const auto& unzipper = Context::current().platform().unzipper;
  const auto needed = unzipper->unpackedSize(job->zipFile, &error);
  if (!needed) return failInstall(job, error);
  const auto available = files().availableSpace(*dataDirectory, &error);
  if (!available) return failInstall(job, error);
  if (*needed > *available)
    return failInstall(job, {kDownloadErrorDomain, 5,
                             "Installing " + editionName(job->edition->editionID) + " needs " +
                                 byteCount(*needed) + " of free space; only " +
                                 byteCount(*available) + " are free."});

  logf("Unzipping...");
  // What a crash left of an earlier attempt goes first.
  const auto fileSystem = Context::current().platform().files;
  std::weak_ptr<VNTDownloadManager> weak = weak_from_this();
  inBackground<std::vector<std::string>>(
      [fileSystem, staging = job->staging()] { return removeEach(*fileSystem, {staging}); },
      [weak, job](const std::vector<std::string>& problems) {
        logEach(problems);
        if (!weak.lock()) return;
        Context::current().platform().unzipper->unzipInBackground(
            job->zipFile, job->staging(), [weak, job](const std::optional<Error>& failure) {
              auto self = weak.lock();
              if (!self) return;
              if (failure) return self->failInstall(job, *failure);
              self->place(job);
            });
      });
}

void VNTDownloadManager::place(const std::shared_ptr<Install>& job) {
  // Making the files durable and moving them into place are the slow part
  // of what is left: they run off the main loop; the catalogue follows on
  // it. The package goes before the sync: it is not needed any more, and
  // gone before the disk sees it, it costs the sync nothing. The marker
  // goes down before the move, so that a launch after a crash between the
  // move and the records finds what to finish.
  const auto fileSystem = Context::current().platform().files;
  std::weak_ptr<VNTDownloadManager> weak = weak_from_this();
  struct Placing {
    std::vector<std::string> problems;
    VNTEditionManagement::PlacedEdition placed;
  };
  inBackground<Placing>(
      [fileSystem, edition = *job->edition, staging = job->staging(), marker = job->marker(),
       dataDirectory = job->dataDirectory, zipFile = job->zipFile, note = job->resumeNote()] {
        Placing placing{removeEach(*fileSystem, {zipFile, note}), {}};
        if (fileSystem->syncFileSystem(staging, &placing.placed.error) &&
            fileSystem->writeFileAtomically(marker, "", platform::Durability::Durable,
                                            &placing.placed.error))
          placing.placed = VNTEditionManagement::placeUnpackedEdition(*fileSystem, edition, staging,
                                                                      dataDirectory);
        return placing;
      },
      [weak, job](Placing placing) {
        logEach(placing.problems);
        auto& placed = placing.placed;
        auto self = weak.lock();
        if (!self) return;
        if (!placed.placed) return self->failInstall(job, placed.error);
        self->finishInstall(job, std::move(placed.pageURLs));
      });
}

void VNTDownloadManager::finishInstall(const std::shared_ptr<Install>& job,
                                       std::optional<PageList> pageURLs) {
  // The new folder is in place with its metadata: from here on the install
  // stands. What cannot be saved now is logged, and the marker stays for
  // the next launch to finish the job.
  const EditionID editionID = job->download->editionID();
  Error error;
  bool recorded = VNTEditionManagement::sharedEditionManager()->recordPlacedEdition(
      job->edition, std::move(pageURLs), &error);
  if (!recorded)
    logf("%s is installed, but the registry could not be saved (%s); the next launch records it.",
         editionName(editionID).c_str(), error.description.c_str());
  recorded = recordInLocalApps(editionID, job->meta) && recorded;
  if (recorded && !files().removeItem(job->marker(), &error)) logf("%s", error.description.c_str());

  // The package itself went before the files were made durable.
  installing_.erase(editionID);
  job->download->setDownloadStatus(kDownloadStatusComplete);
  // Delegates may remove themselves while being told.
  const auto snapshot = delegates_;
  for (const auto& delegate : snapshot)
    delegate->downloadManagerDidCompleteDownloadOfEditionWithID(*this, editionID);
}

bool VNTDownloadManager::recordInLocalApps(EditionID editionID, const json& meta) {
  const auto apps = updatableLocalApps();
  const auto text = apps ? localAppsText(localAppsWithEdition(*apps, meta)) : std::nullopt;
  if (!text) {
    // Nothing more can be done for it: a later launch would find the same.
    logf(
        "The list of local apps is larger or deeper than the shell reads and writes; it was left "
        "as it was, without %s.",
        editionName(editionID).c_str());
    return true;
  }
  logDebugf("jsonData as string:\n%s", text->c_str());
  if (preferences().setValue(kLocalAppsKey, *text)) return true;
  logf("%s is installed, but the list of local apps could not be saved.",
       editionName(editionID).c_str());
  return false;
}

void VNTDownloadManager::failInstall(const std::shared_ptr<Install>& job, const Error& error) {
  const auto& download = job->download;
  logf("Installing %s failed: %s", editionName(download->editionID()).c_str(),
       error.description.c_str());
  download->setDownloadStatus(kDownloadStatusError);
  const auto fileSystem = Context::current().platform().files;
  std::vector<fs::path> leftovers{job->zipFile, job->resumeNote()};
  if (!job->dataDirectory.empty()) {
    leftovers.push_back(job->staging());
    leftovers.push_back(job->marker());
  }
  std::weak_ptr<VNTDownloadManager> weak = weak_from_this();
  inBackground<std::vector<std::string>>(
      [fileSystem, leftovers] { return removeEach(*fileSystem, leftovers); },
      [weak, download, error](const std::vector<std::string>& problems) {
        logEach(problems);
        auto self = weak.lock();
        if (!self) return;
        self->installing_.erase(download->editionID());
        self->editionDownloadDidFail(*download, error);
      });
}

void VNTDownloadManager::editionDownloadDidFail(VNTEditionDownload& download, const Error& error) {
  const auto snapshot = delegates_;
  for (const auto& delegate : snapshot)
    delegate->downloadManagerDidFailDownloadOfEditionWithID(*this, download.editionID(), error);
}

}  // namespace vantrel
