#include "editions/VNTFileManagement.h"

#include <cerrno>
#include <cinttypes>

#include "platform/Context.h"
#include "platform/FileURL.h"

namespace vantrel {

namespace {

constexpr const char* kDataDirectory = "NoCloud/VantrelDataDir";
constexpr const char* kDataDirectoryName = "VantrelDataDir";
constexpr const char* kZipDownloads = "zipDownloads";

// The path of `entry` below `root`, as the user sees it. Enumeration hands
// back paths built on `root` itself, so this is a plain prefix removal.
fs::path relativeTo(const fs::path& entry, const fs::path& root) {
  return entry.lexically_relative(root);
}

// Replaces every path in `text` that begins with `folder`: a path inside
// it by the rest of the path, after `replacement` and a slash when there
// is a replacement; the folder itself by `replacement`, or "." without one.
// A longer name that merely begins like the folder is rewritten too: an
// odd name in a message is better than a path of the user's.
void replaceFolderPrefix(std::string& text, const std::string& folder,
                         const std::string& replacement) {
  for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) {
    const std::size_t end = at + folder.size();
    const bool inside = end < text.size() && text[end] == '/';
    std::string written = replacement;
    if (inside) {
      if (!written.empty()) written += '/';
    } else if (written.empty()) {
      written = ".";
    }
    text.replace(at, folder.size() + (inside ? 1 : 0), written);
    at += written.size();
  }
}

}  // namespace

fs::path VNTFileManagement::applicationLibraryDirectory() {
  const auto libraries = files().libraryDirectories();
  return libraries.empty() ? fs::path() : libraries.front();
}

fs::path VNTFileManagement::applicationDataDirectory() {
  return applicationLibraryDirectory() / kDataDirectory;
}

fs::path VNTFileManagement::relativeAppContentStorageDirectory() { return kDataDirectory; }

std::string VNTFileManagement::editionDirectoryName(EditionID editionID) {
  return vantrel::editionDirectoryName(editionID);
}

fs::path VNTFileManagement::relativeRootStorageDirectoryForEditionID(EditionID editionID) {
  return relativeAppContentStorageDirectory() / editionDirectoryName(editionID);
}

bool VNTFileManagement::createDataDirectory() {
  Error error;
  if (!files().createDirectory(applicationDataDirectory(), true, &error)) {
    logf("error creating directory: %s", error.description.c_str());
    return false;
  }
  return true;
}

fs::path VNTFileManagement::coreFilesDirectory() { return bundle().resourcePath() / "www"; }

PageKind VNTFileManagement::pageKind(std::string_view pageURL) {
  const fs::path core = coreFilesDirectory();
  return pageKindOf(pageURL, applicationDataDirectory(), [&](const fs::path& relative) {
    const fs::path file = core / relative;
    return files().exists(file) && !files().isDirectory(file);
  });
}

std::string VNTFileManagement::descriptionForPage(std::string description) {
  // The data directory lies inside the library, so it is replaced first.
  const fs::path library = applicationLibraryDirectory();
  const std::pair<std::string, std::string> replacements[] = {
      {fileURLString(applicationDataDirectory(), true), ""},
      {applicationDataDirectory().lexically_normal().string(), ""},
      {library.lexically_normal().string(), "Library"},
      {bundle().resourcePath().lexically_normal().string(), ""},
  };
  for (auto [prefix, replacement] : replacements) {
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (prefix.empty()) continue;  // the root: every path would match
    replaceFolderPrefix(description, prefix, replacement);
  }
  return description;
}

bool VNTFileManagement::copyAcrossCoreFiles() {
  return copyTree(coreFilesDirectory(), applicationDataDirectory(), platform::Durability::Durable);
}

bool VNTFileManagement::copyTree(const fs::path& source, const fs::path& destination,
                                 platform::Durability durability) {
  auto& fileSystem = files();
  bool complete = true;
  // The walk goes folder by folder, so the folder being filled is held open
  // and each file is copied in by name alone.
  fs::path lastFolder;
  std::unique_ptr<platform::OpenFolder> openFolder;
  const bool walked = fileSystem.enumerate(
      source,
      [&](const platform::DirectoryEntry& entry) {
        if (entry.isDirectory) return;
        const fs::path relative = relativeTo(entry.path, source);
        logDebugf("Folder = %s", source.c_str());
        logDebugf("File = %s", entry.path.c_str());
        const fs::path folder = (destination / relative).parent_path();
        if (folder != lastFolder) {
          // Plain creation: only the resolver marks the data directory
          // excluded from backup, never the copy.
          Error error;
          openFolder = fileSystem.openFolder(folder, &error);
          if (!openFolder) {
            logf("Failed to create local edition storage directory: %s", error.description.c_str());
            lastFolder.clear();
            complete = false;
            return;
          }
          lastFolder = folder;
        }
        // Copied without an fsync per file: when durability is asked for, one
        // file-system sync below makes the whole tree durable before the
        // caller records it as done.
        Error error;
        if (!openFolder->copyFileIn(entry.path, relative.filename().native(),
                                    platform::Durability::Deferred, &error)) {
          logf("%s", error.description.c_str());
          complete = false;
        }
      },
      [&](const Error& error, const fs::path& path) {
        logf("Error in file enumeration: %s URL: (%s)", error.description.c_str(),
             fileURLString(path, false).c_str());
        complete = false;
        return false;
      });
  if (!walked) {
    logf("Error in file enumeration: %s URL: (%s)", "the folder cannot be read",
         fileURLString(source, true).c_str());
    return false;
  }
  Error error;
  if (durability == platform::Durability::Durable && fileSystem.exists(destination) &&
      !fileSystem.syncFileSystem(destination, &error)) {
    logf("%s", error.description.c_str());
    return false;
  }
  return complete;
}

std::optional<fs::path> VNTFileManagement::URLOnDeviceFilingSystemForRelativeURL(
    const fs::path& relative, bool createIfNonExistent, Error* error) {
  const auto libraries = files().libraryDirectories();
  if (libraries.empty()) {
    setError(error, {kFileManagementErrorDomain, 1, "No library directory is available."});
    return std::nullopt;
  }
  const fs::path directory = libraries.front() / relative;
  // Listing without reading the entries: resolving is on the path of every
  // catalogue load and page lookup.
  Error listing;
  if (files().canListDirectory(directory, &listing)) return directory;
  if (listing.domain == kCocoaErrorDomain && listing.code == kFileNoSuchFileError &&
      createIfNonExistent) {
    logf("Creating directory '%s'.", fileURLString(directory, true).c_str());
    Error creation;
    if (createDirectoryWithDirectoryURL(directory, true, &creation)) return directory;
    setError(error, creation);
    return std::nullopt;
  }
  setError(error, listing);
  return std::nullopt;
}

std::optional<fs::path> VNTFileManagement::rootStorageDirectory(bool create, Error* error) {
  return URLOnDeviceFilingSystemForRelativeURL(relativeAppContentStorageDirectory(), create, error);
}

std::optional<fs::path> VNTFileManagement::editionsDataStorageDirectory(bool create, Error* error) {
  return rootStorageDirectory(create, error);
}

std::optional<fs::path> VNTFileManagement::trackingDataStorageDirectory(bool create, Error* error) {
  return rootStorageDirectory(create, error);
}

std::optional<fs::path> VNTFileManagement::rootStorageDirectoryForEditionID(EditionID editionID,
                                                                            bool create,
                                                                            Error* error) {
  return URLOnDeviceFilingSystemForRelativeURL(relativeRootStorageDirectoryForEditionID(editionID),
                                               create, error);
}

std::optional<fs::path> VNTFileManagement::metadataStorageDirectoryForEditionID(EditionID editionID,
                                                                                bool create,
                                                                                Error* error) {
  return rootStorageDirectoryForEditionID(editionID, create, error);
}

std::optional<fs::path> VNTFileManagement::contentStorageDirectoryForEditionID(EditionID editionID,
                                                                               bool create,
                                                                               Error* error) {
  return rootStorageDirectoryForEditionID(editionID, create, error);
}

std::optional<fs::path> VNTFileManagement::coverImageStorageDirectoryForEditionID(
    EditionID editionID, bool create, Error* error) {
  return URLOnDeviceFilingSystemForRelativeURL(
      relativeRootStorageDirectoryForEditionID(editionID) / kCoverImageFolder, create, error);
}

fs::path VNTFileManagement::zipDownloadsDirectory(const fs::path& dataDirectory) {
  return dataDirectory / kZipDownloads;
}

std::optional<fs::path> VNTFileManagement::coverImageStorageLocationForEditionID(
    EditionID editionID) {
  const fs::path library = applicationLibraryDirectory();
  if (library.empty()) return std::nullopt;
  return library / relativeRootStorageDirectoryForEditionID(editionID) / kCoverImageFolder;
}

std::optional<fs::path> VNTFileManagement::zipFileLocationForEditionID(EditionID editionID) {
  const auto dataDirectory = rootStorageDirectory(false, nullptr);
  if (!dataDirectory) return std::nullopt;
  const fs::path folder = zipDownloadsDirectory(*dataDirectory);
  Error error;
  if (!files().exists(folder) && !files().createDirectory(folder, true, &error))
    logf("%s", error.description.c_str());
  return folder / (editionDirectoryName(editionID) + ".zip");
}

std::optional<fs::path> VNTFileManagement::createZipFileWithEditionID(EditionID editionID) {
  auto target = zipFileLocationForEditionID(editionID);
  if (target) deleteZipWithURL(*target);
  return target;
}

bool VNTFileManagement::createDirectoryWithDirectoryURL(const fs::path& directory,
                                                        bool intermediates, Error* error) {
  const bool created = files().createDirectory(directory, intermediates, error);
  fs::path name = directory.filename();
  if (name.empty()) name = directory.parent_path().filename();
  if (created && name == kDataDirectoryName) addSkipBackupAttributeToItemAtURL(directory);
  return created;
}

bool VNTFileManagement::addSkipBackupAttributeToItemAtURL(const fs::path& item) {
  Error error;
  if (files().setExcludedFromBackup(item, &error)) return true;
  logf("Error excluding %s from backup %s", item.filename().c_str(), error.description.c_str());
  return false;
}

bool VNTFileManagement::writeData(std::optional<std::string_view> data, const fs::path& directory,
                                  const std::string& filename, Error* error) {
  if (!data) {
    setError(error, {kFileManagementErrorDomain, 3, "There is no data to write."});
    return false;
  }
  // A file name is one plain component: anything else would write somewhere
  // other than the directory the caller named.
  if (filename.empty() || filename == "." || filename == ".." ||
      filename.find('/') != std::string::npos || filename.find('\0') != std::string::npos ||
      directory.empty()) {
    setError(error, {kFileManagementErrorDomain, 4, "The file location cannot be formed."});
    return false;
  }
  Error failure;
  if (!files().writeFileAtomically(directory / filename, *data, platform::Durability::Durable,
                                   &failure)) {
    logf("%s", failure.description.c_str());
    setError(error, failure);
    return false;
  }
  return true;
}

std::map<std::string, fs::path> VNTFileManagement::contentsOfDirectoryAtURL(
    const fs::path& directory, Error* error) {
  std::map<std::string, fs::path> contents;
  auto entries = files().listDirectory(directory, error);
  if (!entries) return contents;
  for (auto& entry : *entries) contents.emplace(entry.filename().string(), std::move(entry));
  return contents;
}

bool VNTFileManagement::removeContentsOfDirectoryAtURL(const fs::path& directory,
                                                       bool leaveCoverImage, Error* error) {
  // A folder that is a link may lead anywhere: the link goes, and what it
  // points to is left alone.
  if (!leaveCoverImage || files().isSymbolicLink(directory))
    return files().removeItem(directory, error);
  auto entries = files().listDirectory(directory, error);
  if (!entries) return false;
  // Every entry is tried, so that one stuck page does not keep the others;
  // the first failure is reported, or pages would stay on disk while the
  // caller believes them gone.
  bool removedAll = true;
  for (const auto& entry : *entries) {
    if (entry.filename() == kCoverImageFolder) continue;
    Error failure;
    if (files().removeItem(entry, &failure)) continue;
    logf("Could not remove %s: %s", fileURLString(entry, false).c_str(),
         failure.description.c_str());
    if (removedAll) setError(error, failure);
    removedAll = false;
  }
  return removedAll;
}

bool VNTFileManagement::carryOverToNewInstallation(const platform::FileSystem& fileSystem,
                                                   const fs::path& earlier,
                                                   const fs::path& replacement, Error* error) {
  // The cover is fetched apart from the package and kept when an edition
  // is deleted, so a new installation keeps it too, unless the package
  // brings its own.
  const fs::path covers = earlier / kCoverImageFolder;
  if (fileSystem.isSymbolicLink(covers) || !fileSystem.isDirectory(covers)) return true;
  bool complete = true;
  const bool walked = fileSystem.enumerate(
      covers,
      [&](const platform::DirectoryEntry& entry) {
        if (!complete || entry.isDirectory || fileSystem.isSymbolicLink(entry.path)) return;
        const fs::path to = replacement / kCoverImageFolder / relativeTo(entry.path, covers);
        if (fileSystem.exists(to)) return;
        const auto folder = fileSystem.openFolder(to.parent_path(), error);
        complete = folder && folder->copyFileIn(entry.path, to.filename().native(),
                                                platform::Durability::Durable, error);
      },
      [&](const Error& failure, const fs::path&) {
        setError(error, failure);
        complete = false;
        return false;
      });
  if (!walked && complete)
    setError(error,
             {kPosixErrorDomain, EIO, "The cover of the earlier installation is unreadable."});
  return walked && complete;
}

bool VNTFileManagement::deleteZipWithURL(const fs::path& file) {
  Error error;
  if (files().removeItem(file, &error)) return true;
  logf("Could not delete file -:%s ", error.description.c_str());
  return false;
}

}  // namespace vantrel
