#include "downloads/VNTDownloadManager.h"

#include <algorithm>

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

std::string editionName(EditionID editionID) {
  return "edition " + std::to_string(static_cast<long long>(editionID));
}

std::string byteCount(std::uint64_t bytes) {
  return std::to_string(static_cast<unsigned long long>(bytes)) + " bytes";
}

// The folder a package unpacks into before it replaces the edition's
// folder: hidden, beside it, so on the same file system.
fs::path stagingFolder(const fs::path& dataDirectory, EditionID editionID) {
  return dataDirectory / ("." + VNTFileManagement::editionDirectoryName(editionID) + ".installing");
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

std::shared_ptr<VNTEditionDownload> VNTDownloadManager::downloadEditionZip(const std::string& url,
                                                                           EditionID editionID) {
  // A second transfer would delete the running one's file under it.
  if (auto busy = downloadUnderWay(editionID)) {
    logf("A download of %s is already under way.", editionName(editionID).c_str());
    return busy;
  }
  auto download = std::make_shared<VNTEditionDownload>(editionID, url);
  editionDownloads_.push_back(download);
  download->setDelegate(weak_from_this());
  download->start();
  return download;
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

json VNTDownloadManager::localApps() {
  const auto stored = preferences().value(kLocalAppsKey);
  std::optional<json> list;
  if (stored && stored->is_string()) {
    const auto& text = stored->get_ref<const std::string&>();
    if (text.size() <= kMaximumLocalAppsText)
      list = platform::parseJsonText(text, nullptr, kMaximumLocalAppsNesting);
  }
  if (stored && stored->is_array()) list = *stored;
  return list && list->is_array() ? *list : json::array();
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
  EditionPtr edition;
  try {
    edition = std::make_shared<VNTEdition>(meta, std::nullopt);
  } catch (const InvalidEditionError& invalid) {
    return failInstall(held, zipFile, {},
                       {kDownloadErrorDomain, 4,
                        "The web service's description of " + editionName(download.editionID()) +
                            " is not usable: " + invalid.what()});
  }
  install(held, edition, zipFile, meta);
}

void VNTDownloadManager::install(const std::shared_ptr<VNTEditionDownload>& download,
                                 const EditionPtr& edition, const fs::path& zipFile,
                                 const json& meta) {
  Error error;
  const auto dataDirectory = VNTFileManagement::rootStorageDirectory(true, &error);
  if (!dataDirectory) return failInstall(download, zipFile, {}, error);
  const fs::path staging = stagingFolder(*dataDirectory, edition->editionID);

  const auto& unzipper = Context::current().platform().unzipper;
  const auto needed = unzipper->unpackedSize(zipFile, &error);
  if (!needed) return failInstall(download, zipFile, {}, error);
  const auto available = files().availableSpace(*dataDirectory, &error);
  if (!available) return failInstall(download, zipFile, {}, error);
  if (*needed > *available)
    return failInstall(
        download, zipFile, {},
        {kDownloadErrorDomain, 5,
         "Installing " + editionName(edition->editionID) + " needs " + byteCount(*needed) +
             " of free space; only " + byteCount(*available) + " are free."});

  logf("Unzipping...");
  // What a crash left of an earlier attempt goes first.
  const auto fileSystem = Context::current().platform().files;
  std::weak_ptr<VNTDownloadManager> weak = weak_from_this();
  inBackground<std::vector<std::string>>(
      [fileSystem, staging] { return removeEach(*fileSystem, {staging}); },
      [weak, download, edition, zipFile, meta, staging,
       dataDirectory = *dataDirectory](const std::vector<std::string>& problems) {
        logEach(problems);
        if (!weak.lock()) return;
        Context::current().platform().unzipper->unzipInBackground(
            zipFile, staging,
            [weak, download, edition, zipFile, meta, staging,
             dataDirectory](const std::optional<Error>& failure) {
              auto self = weak.lock();
              if (!self) return;
              if (failure) return self->failInstall(download, zipFile, staging, *failure);
              self->place(download, edition, zipFile, meta, staging, dataDirectory);
            });
      });
}

void VNTDownloadManager::place(const std::shared_ptr<VNTEditionDownload>& download,
                               const EditionPtr& edition, const fs::path& zipFile, const json& meta,
                               const fs::path& staging, const fs::path& dataDirectory) {
  // Making the files durable and moving them into place are the slow part
  // of what is left: they run off the main loop; the catalogue follows on
  // it. The package goes before the sync: it is not needed any more, and
  // gone before the disk sees it, it costs the sync nothing.
  const auto fileSystem = Context::current().platform().files;
  std::weak_ptr<VNTDownloadManager> weak = weak_from_this();
  struct Placing {
    std::vector<std::string> problems;
    VNTEditionManagement::PlacedEdition placed;
  };
  inBackground<Placing>(
      [fileSystem, edition = *edition, staging, dataDirectory, zipFile] {
        Placing placing{removeEach(*fileSystem, {zipFile}), {}};
        if (fileSystem->syncFileSystem(staging, &placing.placed.error))
          placing.placed = VNTEditionManagement::placeUnpackedEdition(*fileSystem, edition, staging,
                                                                      dataDirectory);
        return placing;
      },
      [weak, download, edition, zipFile, meta, staging](Placing placing) {
        logEach(placing.problems);
        auto& placed = placing.placed;
        auto self = weak.lock();
        if (!self) return;
        if (!placed.placed) return self->failInstall(download, zipFile, staging, placed.error);
        self->finishInstall(download, edition, std::move(placed.pageURLs), zipFile, meta);
      });
}

void VNTDownloadManager::finishInstall(const std::shared_ptr<VNTEditionDownload>& download,
                                       const EditionPtr& edition, std::optional<PageList> pageURLs,
                                       const fs::path& zipFile, const json& meta) {
  Error error;
  if (!VNTEditionManagement::sharedEditionManager()->recordPlacedEdition(
          edition, std::move(pageURLs), &error))
    return failInstall(download, zipFile, {}, error);

  const json updated = localAppsWithEdition(localApps(), meta);
  const std::string text = updated.dump(2, ' ', false, json::error_handler_t::replace);
  logf("jsonData as string:\n%s", text.c_str());
  if (!preferences().setValue(kLocalAppsKey, text))
    return failInstall(download, zipFile, {},
                       {kDownloadErrorDomain, 6,
                        editionName(edition->editionID) +
                            " was installed, but the list of local apps could not be saved."});

  // The package itself went before the files were made durable.
  installing_.erase(download->editionID());
  // Delegates may remove themselves while being told.
  const auto snapshot = delegates_;
  for (const auto& delegate : snapshot)
    delegate->downloadManagerDidCompleteDownloadOfEditionWithID(*this, download->editionID());
}

void VNTDownloadManager::failInstall(const std::shared_ptr<VNTEditionDownload>& download,
                                     const fs::path& zipFile, const fs::path& staging,
                                     const Error& error) {
  logf("Installing %s failed: %s", editionName(download->editionID()).c_str(),
       error.description.c_str());
  download->setDownloadStatus(kDownloadStatusError);
  const auto fileSystem = Context::current().platform().files;
  std::weak_ptr<VNTDownloadManager> weak = weak_from_this();
  inBackground<std::vector<std::string>>(
      [fileSystem, zipFile, staging] {
        return removeEach(*fileSystem, {zipFile, staging});
      },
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
