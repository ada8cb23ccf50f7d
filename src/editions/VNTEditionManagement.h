#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "editions/VNTEdition.h"
#include "platform/Error.h"
#include "platform/Export.h"
#include "platform/FileSystem.h"

namespace vantrel {

inline constexpr const char* kEditionManagementErrorDomain = "VNTEditionManagementErrorDomain";

using PageList = std::vector<std::string>;  // absolute file URL texts, page_000 first

// The catalogue of editions on the device: the installed editions in memory,
// mirrored in the registry "installed_edition_IDs" (a keyed archive of the
// set of ids) and one "edition_metadata" archive per edition. Every file is
// written whole and atomically. Main thread only.
class VANTREL_EXPORT VNTEditionManagement {
 public:
  static std::shared_ptr<VNTEditionManagement> sharedEditionManager();
  // A catalogue loaded from disk.
  static std::shared_ptr<VNTEditionManagement> makeShared();

  // Rebuilds the installed editions from the registry and metadata files.
  // An edition whose directory or metadata is gone, unreadable or of
  // another id is left out (and logged); the others load. A registry that exists but cannot be
  // read is rebuilt from the edition directories that hold readable metadata.
  void initializeInstalledEditions();

  // Records the edition with its page list (found on disk, in the package's
  // preloaded folder, or in its preloaded zip) and answers that list; no
  // list (and no error) when there are no pages, the edition is installed
  // all the same. Nothing with an error when a file could not be written;
  // the catalogue in memory then stays as the registry on disk has it.
  std::optional<PageList> installEdition(const EditionPtr& edition, Error* error);

  // What placing an unpacked edition ended with.
  struct PlacedEdition {
    bool placed = false;
    std::optional<PageList> pageURLs;  // where the pages now lie; none without page_000
    Error error;                       // why it was not placed
  };

  // The file half of installing an edition whose package was unpacked whole
  // into `staging`, a folder beside the edition folders in
  // `dataDirectory`: writes the edition's metadata there, carries over what
  // outlives an installation from the edition's earlier folder, and moves
  // the folder into place over the edition's folder in one step. A failure
  // before the move leaves an earlier installation untouched. Records
  // nothing. Any thread: touches only `fileSystem` and its arguments.
  static PlacedEdition placeUnpackedEdition(const platform::FileSystem& fileSystem,
                                            VNTEdition edition, const fs::path& staging,
                                            const fs::path& dataDirectory);

  // The catalogue half: records the placed edition with its page list.
  // Answers false with the error when the registry cannot be written; the
  // edition is installed all the same, as its folder and metadata are in
  // place, and the next launch's reconciliation registers it.
  bool recordPlacedEdition(const EditionPtr& edition, std::optional<PageList> pageURLs,
                           Error* error);

  // Records an edition whose folder under `dataDirectory` holds readable
  // metadata of its id but that the registry does not name (an install cut
  // short after its folder was moved into place). Answers the record, or
  // null when the folder holds no such metadata or the edition is already
  // installed. As with a placed edition, a registry that cannot be written
  // fills `error` and the edition is installed all the same.
  EditionPtr registerEditionFoundOnDisk(const fs::path& dataDirectory, EditionID editionID,
                                        Error* error);

  // Rewrites the registry without the edition, drops it from memory, then
  // empties its directory (keeping "Cover_image" and hidden entries). When
  // the registry cannot be written nothing changes (code 1); when a file
  // cannot be removed the edition is gone all the same and the removal's
  // error is answered, so that a retry can finish the job.
  bool deleteEditionWithID(EditionID editionID, Error* error);

  // The installed edition with this id; with install, a bundled edition of
  // that id is installed first. The error is left untouched when nothing is
  // found.
  EditionPtr editionForEditionID(EditionID editionID, bool installIfNotInstalled, Error* error);

  // Gives the editions just listed to the web application (by id) the
  // cover folders that their "edition_cover_image" names, in one job off the
  // main loop: an offer may list tens of thousands. With `offer`, `listed`
  // is the web service's latest offer, and the same job then sweeps away the
  // cover folders that editions neither listed nor installed left empty (see
  // settleCoverFolders). Jobs run in the order asked, each after the last.
  void prepareCoverFolders(std::vector<EditionID> listed, bool offer);

  // What settling the cover folders did.
  struct CoverFolderWork {
    std::size_t made = 0;
    std::size_t swept = 0;
    std::size_t failed = 0;
    Error firstFailure;
  };

  // The file half of prepareCoverFolders. Makes "<id>/Cover_image" in
  // `dataDirectory` for each of `listed` where nothing is there yet. With
  // `keep`, then removes the cover folder of each edition folder whose
  // edition is neither in `listed` nor in `keep`, when the cover folder is
  // empty and is all that a listing of the edition folder shows (so that a
  // folder just placed by an install is never touched), and then the
  // edition folder when that left it empty. Links are never followed: an
  // edition or cover folder that is a link stays as it is. Any thread:
  // touches only `fileSystem` and its arguments.
  static CoverFolderWork settleCoverFolders(const platform::FileSystem& fileSystem,
                                            const fs::path& dataDirectory,
                                            const std::vector<EditionID>& listed,
                                            const std::optional<std::set<EditionID>>& keep);

  bool editionIsInstalled(const VNTEdition& edition);
  bool editionIsBundledEdition(const VNTEdition& edition) const;

  bool updateEditionsDatabase(Error* error);
  std::optional<std::set<EditionID>> installedEditionIDsFromDisk(Error* error);
  bool saveInstalledEditionIDs(const std::set<EditionID>& ids, Error* error);

  // Page lists.
  std::optional<PageList> pageURLsForEditionOnDisk(const VNTEdition& edition, Error* error);
  std::optional<PageList> pageURLsInAppBundleForEdition(const VNTEdition& edition, Error* error);
  std::optional<PageList> pageURLsInAppBundleForZippedEdition(const VNTEdition& edition,
                                                              Error* error);

  const std::vector<EditionPtr>& installedEditions() const { return installedEditions_; }
  // The ids of the installed editions.
  std::set<EditionID> installedEditionIDs() const;
  void setInstalledEditions(std::vector<EditionPtr> editions) {
    installedEditions_ = std::move(editions);
  }
  const std::vector<EditionPtr>& bundledEditions() const { return bundledEditions_; }
  void setBundledEditions(std::vector<EditionPtr> editions) {
    bundledEditions_ = std::move(editions);
  }

 private:
  std::optional<std::set<EditionID>> recoverInstalledEditionIDs();
  // The ids of the edition folders with readable metadata, written as the
  // registry; `why` ("missing", "unreadable") goes to the log.
  std::set<EditionID> rebuildInstalledEditionIDs(const std::filesystem::path& dataDirectory,
                                                 const char* why);
  // The record in the edition's folder under `dataDirectory`, or null (and
  // a log line with `logFailures`) when it is missing, unreadable or of
  // another id.
  EditionPtr loadEditionMetadata(const std::filesystem::path& dataDirectory, EditionID editionID,
                                 bool logFailures);
  // The same, of the metadata as read: its bytes, or nothing and the
  // error of its read.
  static EditionPtr editionFromMetadata(const std::optional<std::string>& bytes, Error error,
                                        EditionID editionID, bool logFailures);
  // The record's path below the data directory.
  static std::string metadataName(EditionID editionID);
  // Puts the edition into the installed editions and rewrites the registry.
  bool recordInstalledEdition(const EditionPtr& edition, Error* error);

  std::vector<EditionPtr> installedEditions_;
  std::vector<EditionPtr> bundledEditions_;
};

}  // namespace vantrel
