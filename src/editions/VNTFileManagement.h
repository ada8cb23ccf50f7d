#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "editions/EditionFolders.h"
#include "platform/Error.h"
#include "platform/Export.h"
#include "platform/FileSystem.h"

namespace vantrel {

namespace fs = std::filesystem;

inline constexpr const char* kFileManagementErrorDomain = "VNTFileManagementErrorDomain";

// Where the shell keeps its files, and the small file operations the other
// subsystems use. Stateless: class operations only. Locations are absolute paths
// under the library directory; fileURLString turns one into the URL text
// that the web view and the web application see.
class VANTREL_EXPORT VNTFileManagement {
 public:
  VNTFileManagement() = delete;

  // The folder in each edition's directory that holds its cover.
  static constexpr const char* kCoverImageFolder = "Cover_image";

  // Locations.
  static fs::path applicationLibraryDirectory();
  static fs::path applicationDataDirectory();
  static fs::path relativeAppContentStorageDirectory();
  static fs::path relativeRootStorageDirectoryForEditionID(EditionID editionID);
  static std::string editionDirectoryName(EditionID editionID);
  // "zipDownloads" in the data directory.
  static fs::path zipDownloadsDirectory(const fs::path& dataDirectory);
  // The package's folder whose files are copied into the data directory at
  // install: the app's own pages.
  static fs::path coreFilesDirectory();

  // The kind of the page at `pageURL` in this library's data directory (see
  // pageKindOf).
  static PageKind pageKind(std::string_view pageURL);

  // `description` (an error's) as the web application may see it: paths in
  // the data directory written relative to it, other paths of the library
  // from "Library", and paths of the package from its folder, so that no
  // answer to a page tells where the user's files are.
  static std::string descriptionForPage(std::string description);

  // Start-up.
  static bool createDataDirectory();
  static bool copyAcrossCoreFiles();

  // Resolves `relative` under the library directory. An existing directory
  // is returned as it is; a missing one is created (with intermediates) when
  // `createIfNonExistent`, else nothing with the no-such-file error (260).
  static std::optional<fs::path> URLOnDeviceFilingSystemForRelativeURL(const fs::path& relative,
                                                                       bool createIfNonExistent,
                                                                       Error* error);
  static std::optional<fs::path> rootStorageDirectory(bool createIfNonExistent, Error* error);
  static std::optional<fs::path> editionsDataStorageDirectory(bool createIfNonExistent,
                                                              Error* error);
  static std::optional<fs::path> trackingDataStorageDirectory(bool createIfNonExistent,
                                                              Error* error);
  static std::optional<fs::path> rootStorageDirectoryForEditionID(EditionID editionID,
                                                                  bool createIfNonExistent,
                                                                  Error* error);
  static std::optional<fs::path> metadataStorageDirectoryForEditionID(EditionID editionID,
                                                                      bool createIfNonExistent,
                                                                      Error* error);
  static std::optional<fs::path> contentStorageDirectoryForEditionID(EditionID editionID,
                                                                     bool createIfNonExistent,
                                                                     Error* error);
  static std::optional<fs::path> coverImageStorageDirectoryForEditionID(EditionID editionID,
                                                                        bool createIfNonExistent,
                                                                        Error* error);
  // Where the edition's cover folder belongs, without looking at the disk
  // (a list of editions names tens of thousands); nothing only when there
  // is no library directory.
  static std::optional<fs::path> coverImageStorageLocationForEditionID(EditionID editionID);
  static std::string coverImageFilename() { return "cover.jpg"; }

  // The download target "zipDownloads/<id>.zip" in the data directory, with
  // any earlier file there deleted. Nothing when the data directory is missing.
  static std::optional<fs::path> createZipFileWithEditionID(EditionID editionID);
  // The same place, with what is there left as it is (the folder is made
  // when missing).
  static std::optional<fs::path> zipFileLocationForEditionID(EditionID editionID);

  // Directories and files.
  static bool createDirectoryWithDirectoryURL(const fs::path& directory, bool intermediates,
                                              Error* error);
  static bool addSkipBackupAttributeToItemAtURL(const fs::path& item);
  // `data` absent means "no data" (code 3); a file name that is not one
  // plain path component cannot form a target (code 4).
  static bool writeData(std::optional<std::string_view> data, const fs::path& directory,
                        const std::string& filename, Error* error);
  static std::map<std::string, fs::path> contentsOfDirectoryAtURL(const fs::path& directory,
                                                                  Error* error);
  // With `leaveCoverImage`, removes every listed entry but "Cover_image"
  // (hidden entries are never listed) and keeps the folder; answers false
  // with the first error when the listing or any removal failed, the other
  // entries being removed all the same. Without, removes the folder whole.
  // A folder that is a symbolic link is removed as a link either way.
  static bool removeContentsOfDirectoryAtURL(const fs::path& directory, bool leaveCoverImage,
                                             Error* error);
  static bool deleteZipWithURL(const fs::path& file);

  // Copies into `replacement`, a new installation of an edition, what
  // outlives an installation in `earlier`, the edition's folder so far:
  // the files of its "Cover_image" folder that `replacement` does not
  // have. Links are not followed. Answers false with the error when a file
  // could not be copied. Any thread: touches only `fileSystem`.
  static bool carryOverToNewInstallation(const platform::FileSystem& fileSystem,
                                         const fs::path& earlier, const fs::path& replacement,
                                         Error* error);

  // Copies every file under `source` (hidden entries skipped) to the same
  // relative path under `destination`, replacing files there and keeping
  // the others. Answers false when a folder could not be created or a file
  // could not be copied; the rest is still copied. With Durable, the copy is
  // on disk when this answers true.
  static bool copyTree(const fs::path& source, const fs::path& destination,
                       platform::Durability durability);
};

}  // namespace vantrel
