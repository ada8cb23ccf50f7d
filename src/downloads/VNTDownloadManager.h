#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "downloads/VNTEditionDownload.h"
#include "editions/VNTEdition.h"

namespace vantrel {

class VNTDownloadManager;

// Told of every edition the manager installs, and of every download that
// ends without an installation. Main thread.
class VNTDownloadManagerDelegate {
 public:
  virtual ~VNTDownloadManagerDelegate() = default;
  virtual void downloadManagerDidCompleteDownloadOfEditionWithID(VNTDownloadManager& manager,
                                                                 EditionID editionID) = 0;
  virtual void downloadManagerDidFailDownloadOfEditionWithID(VNTDownloadManager& manager,
                                                             EditionID editionID,
                                                             const Error& error) = 0;
};

// Owns every edition download of the process (they stay in its registry
// for the report), installs each finished package, and keeps the list of
// local apps ("local_apps") in line.
//
// Installing is all or nothing: the package is unpacked off the main loop
// into a hidden staging folder beside the edition folders, and only a
// package that unpacked whole replaces the edition's folder, after which
// the catalogue, "local_apps", the zip file and the delegates follow, in
// that order. Any failure leaves an earlier installation as it was,
// records nothing, deletes the zip file, shows "ERROR" in the report and
// tells the delegates. Main thread only.
class VNTDownloadManager final : public VNTEditionDownloadDelegate,
                                 public std::enable_shared_from_this<VNTDownloadManager> {
 public:
  static std::shared_ptr<VNTDownloadManager> sharedDownloadManager();
  static std::shared_ptr<VNTDownloadManager> makeShared();

  // Starts a download of the package at `url` for the edition, unless one
  // for that edition is still running or installing: then its delegates
  // hear when that one ends. Answers the download in charge.
  std::shared_ptr<VNTEditionDownload> downloadEditionZip(const std::string& url,
                                                         EditionID editionID);

  // One entry per download, in the order started: "edition_id",
  // "download_status", "download_progress", "download_size".
  nlohmann::json arrayForDownloadsJSONRepresentation() const;

  // Delegates are held until removed; a delegate may be added twice.
  void addDelegate(std::shared_ptr<VNTDownloadManagerDelegate> delegate);
  // Removes every occurrence.
  void removeDelegate(const VNTDownloadManagerDelegate& delegate);

  void editionDownloadDidFinishLoading(VNTEditionDownload& download, const fs::path& zipFile,
                                       const nlohmann::json& meta) override;
  void editionDownloadDidFail(VNTEditionDownload& download, const Error& error) override;

  const std::vector<std::shared_ptr<VNTEditionDownload>>& editionDownloads() const {
    return editionDownloads_;
  }
  const std::vector<std::shared_ptr<VNTDownloadManagerDelegate>>& delegates() const {
    return delegates_;
  }

  // The list of local apps that "local_apps" holds: an empty list when the
  // preference is absent or does not hold a JSON array.
  static nlohmann::json localApps();

  // `localApps` after installing the edition that `meta` describes: every
  // legacy entry ("legacy" 1) gets the edition in its "assets" (in place of
  // an older object for it, else at the end); a new entry for the
  // edition's application is added unless a legacy entry has that
  // application's "legacyId" or some entry is not legacy.
  static nlohmann::json localAppsWithEdition(const nlohmann::json& localApps,
                                             const nlohmann::json& meta);

 private:
  void install(const std::shared_ptr<VNTEditionDownload>& download, const EditionPtr& edition,
               const fs::path& zipFile, const nlohmann::json& meta);
  void finishInstall(const std::shared_ptr<VNTEditionDownload>& download, const EditionPtr& edition,
                     const fs::path& staging, const fs::path& zipFile, const nlohmann::json& meta);
  void failInstall(VNTEditionDownload& download, const fs::path& zipFile, const Error& error);
  std::shared_ptr<VNTEditionDownload> registered(const VNTEditionDownload& download) const;

  std::vector<std::shared_ptr<VNTEditionDownload>> editionDownloads_;
  std::vector<std::shared_ptr<VNTDownloadManagerDelegate>> delegates_;
  // Editions whose finished package is being installed.
  std::set<EditionID> installing_;
};

}  // namespace vantrel
