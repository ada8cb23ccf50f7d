#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "downloads/VNTEditionDownload.h"
#include "editions/VNTEdition.h"
#include "editions/VNTEditionManagement.h"
#include "platform/Context.h"
#include "platform/Export.h"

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
// into a hidden staging folder beside the edition folders and the zip file
// is deleted; only a package that unpacked whole replaces the edition's
// folder, after which the catalogue, "local_apps", "COMPLETE" and the
// delegates follow, in that order. A failure before the folder is replaced
// leaves an earlier installation as it was, records nothing, deletes the
// zip file, shows "ERROR" in the report and tells the delegates. Once the
// folder is replaced the install stands: a registry or "local_apps" write
// that fails then is logged, and the next launch catches up. Main thread
// only.
class VANTREL_EXPORT VNTDownloadManager final
    : public VNTEditionDownloadDelegate,
      public std::enable_shared_from_this<VNTDownloadManager> {
 public:
  static std::shared_ptr<VNTDownloadManager> sharedDownloadManager();
  static std::shared_ptr<VNTDownloadManager> makeShared();

  // Starts a download of the package at `url` for the edition, unless one
  // for that edition is still running or installing: then its delegates
  // hear when that one ends. Answers the download in charge. The package
  // installs only when it matches `expected` (see packageMatches); one that
  // does not fails for good.
  std::shared_ptr<VNTEditionDownload> downloadEditionZip(const std::string& url,
                                                         EditionID editionID,
                                                         PackageExpectation expected = {});

  // The download of the edition that is still transferring or installing;
  // none when there is none.
  std::shared_ptr<VNTEditionDownload> downloadUnderWay(EditionID editionID) const;

  // Runs `then` once no download of the edition is under way: at once when
  // none is, else right after the running one has told its delegates how
  // it ended.
  void whenNotUnderWay(EditionID editionID, std::function<void()> then);

  // One entry per download, in the order started: "edition_id",
  // "download_status", "download_progress", "download_size".
  nlohmann::json arrayForDownloadsJSONRepresentation() const;

  // Brings the library back in line after a launch that ended mid-install
  // (a crash, a kill, a power cut): removes staging folders and leftover
  // packages (off the main loop) but for partial ones whose ResumeNote
  // says how to go on, registers complete edition folders that
  // the registry lacks, and brings "local_apps" up to date for installs
  // that were placed but not recorded. Logs each repair. For the launch,
  // before anything reads the catalogue or starts a download.
  static void reconcileLibrary();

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
  // preference is absent, does not hold a JSON array, or holds one past the
  // bounds the shell reads within.
  static nlohmann::json localApps();
  // The same for a change: nothing when the preference holds JSON past
  // those bounds (the web application's, to be left as it is).
  static std::optional<nlohmann::json> updatableLocalApps();
  // The text that stores `list`, when it stays within those bounds.
  static std::optional<std::string> localAppsText(const nlohmann::json& list);

  // `localApps` after installing the edition that `meta` describes: every
  // legacy entry ("legacy" 1) gets the edition in its "assets" (in place of
  // an older object for it, else at the end); a new entry for the
  // edition's application is added unless a legacy entry has that
  // application's "legacyId" or some entry is not legacy.
  static nlohmann::json localAppsWithEdition(const nlohmann::json& localApps,
                                             const nlohmann::json& meta);

 private:
  // One install, as its steps hand it on.
  struct Install {
    std::shared_ptr<VNTEditionDownload> download;
    EditionPtr edition;
    fs::path zipFile;
    nlohmann::json meta;
    fs::path dataDirectory;  // empty until the install has found it
    // The SHA-256 of the package as it arrived, checked before unpacking.
    std::optional<platform::Sha256Digest> digest;
    fs::path resumeNote() const { return ResumeNote::pathFor(zipFile); }
    fs::path staging() const;
    fs::path marker() const;
  };

  // Whether the package is the one vouched for; fails the install when not.
  bool checkPackage(const std::shared_ptr<Install>& job);
  // The steps of an install, in order: check the package, unpack (off the main loop), place
  // the unpacked folder (off the main loop), record it and "local_apps",
  // tell the delegates.
  void install(const std::shared_ptr<Install>& job);
  void place(const std::shared_ptr<Install>& job);
  void finishInstall(const std::shared_ptr<Install>& job, std::optional<PageList> pageURLs);
  // Adds the installed edition to "local_apps" when the list can take it;
  // logs what it could not do, and answers false when a later launch
  // should try again.
  static bool recordInLocalApps(EditionID editionID, const nlohmann::json& meta);
  // Marks the download failed, deletes what the install left (zip file,
  // staging folder, marker) off the main loop, then tells the delegates.
  void failInstall(const std::shared_ptr<Install>& job, const Error& error);
  std::shared_ptr<VNTEditionDownload> registered(const VNTEditionDownload& download) const;

  // Runs `work` on the platform's background queue and `done` with its
  // result on the main thread; without a queue, both at once.
  template <class Result>
  static void inBackground(std::function<Result()> work, std::function<void(Result)> done) {
    if (const auto& queue = Context::current().platform().background)
      return platform::runInBackground<Result>(*queue, std::move(work), std::move(done));
    done(work());
  }

  std::vector<std::shared_ptr<VNTEditionDownload>> editionDownloads_;
  std::vector<std::shared_ptr<VNTDownloadManagerDelegate>> delegates_;
  // Editions whose finished package is being installed, each marked as
  // work in flight until its delegates are told.
  std::map<EditionID, ActivityToken> installing_;
};

}  // namespace vantrel
