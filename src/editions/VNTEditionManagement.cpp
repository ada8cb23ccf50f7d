#include "editions/VNTEditionManagement.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "editions/EditionArchive.h"
#include "editions/VNTZipUtilities.h"
#include "platform/Context.h"
#include "platform/FileURL.h"
#include "platform/KeyedArchive.h"
#include "platform/MainThread.h"

namespace vantrel {

namespace keyed = platform::keyed;

namespace {

constexpr const char* kRegistryFile = "installed_edition_IDs";
constexpr const char* kMetadataFile = "edition_metadata";
constexpr const char* kFirstPage = "page_000.html";

Error registryWriteError() {
  return {kEditionManagementErrorDomain, 1, "The edition records could not be written."};
}

Error noPreloadedPagesError() {
  return {kEditionManagementErrorDomain, 2, "The package has no pages for this edition."};
}

// Appends the name of page `number` ("page_%03ld.html") without formatting
// through printf: page lists of large editions make one name per page.
void appendPageName(std::string& out, long number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out += "page_";
  for (auto width = end - digits; width < 3; ++width) out += '0';
  out.append(digits, end);
  out += ".html";
}

std::string pageName(long number) {
  std::string name;
  appendPageName(name, number);
  return name;
}

// The number of a page named as pageName names it, or nothing.
std::optional<long> pageNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "page_";
  constexpr std::string_view kSuffix = ".html";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // At least three digits, and no padding beyond three: "page_0001.html",
  // "page_+1.html" and "page_1.html" are not page names.
  if (digits.size() < 3 || (digits.size() > 3 && digits.front() == '0')) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  long number = 0;
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (failure != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// The contiguous page list of a folder: page_000.html, then each following
// number up to the first one missing. None without page_000.html, or when
// the folder cannot be listed.
std::optional<PageList> pageListOfFolder(const platform::FileSystem& fileSystem,
                                         const fs::path& directory, Error* error) {
  // Names only: a path made for each of a thousand entries costs many times
  // the listing.
  const auto names = fileSystem.listNames(directory, error);
  if (!names) return std::nullopt;
  // A contiguous run from page 0 is no longer than the listing.
  std::vector<bool> present(names->size(), false);
  for (const auto& name : *names) {
    const auto number = pageNumber(name);
    if (number && static_cast<std::size_t>(*number) < present.size()) present[*number] = true;
  }
  if (present.empty() || !present[0]) return std::nullopt;
  std::size_t count = 0;
  while (count < present.size() && present[count]) ++count;
  // Page names need no escaping, so the folder's URL is made once: making
  // each page's URL from its path costs far more than listing the folder.
  const std::string folder = fileURLString(directory, true);
  PageList pages;
  pages.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    std::string url;
    url.reserve(folder.size() + 16);
    url = folder;
    appendPageName(url, static_cast<long>(n));
    pages.push_back(std::move(url));
  }
  return pages;
}

std::set<EditionID> idsOf(const std::vector<EditionPtr>& editions) {
  std::set<EditionID> ids;
  for (const auto& edition : editions) ids.insert(edition->editionID);
  return ids;
}

bool writeArchive(const fs::path& directory, const std::string& file, const std::string& bytes) {
  return VNTFileManagement::writeData(bytes, directory, file, nullptr);
}

}  // namespace

std::shared_ptr<VNTEditionManagement> VNTEditionManagement::sharedEditionManager() {
  return Context::current().shared<VNTEditionManagement>();
}

std::shared_ptr<VNTEditionManagement> VNTEditionManagement::makeShared() {
  auto manager = std::make_shared<VNTEditionManagement>();
  manager->initializeInstalledEditions();
  return manager;
}

void VNTEditionManagement::initializeInstalledEditions() {
  VANTREL_CHECK_ON_MAIN_THREAD();
  Error error;
  auto ids = installedEditionIDsFromDisk(&error);
  if (!ids) {
    logf("Can't retrieve installed edition IDs from disk: %s", error.description.c_str());
    ids = recoverInstalledEditionIDs();
  }
  // Registered ids imply a data directory; it is resolved once for all.
  const auto dataDirectory =
      ids && !ids->empty() ? VNTFileManagement::rootStorageDirectory(false, nullptr) : std::nullopt;
  std::vector<EditionPtr> editions;
  if (dataDirectory) {
    // Read in one go: each record then costs a lookup in the data
    // directory rather than a walk of its whole path.
    std::vector<EditionID> order(ids->begin(), ids->end());
    std::vector<std::string> names;
    names.reserve(order.size());
    for (const EditionID id : order) names.push_back(metadataName(id));
    editions.reserve(order.size());
    files().readFilesIn(*dataDirectory, names,
                        [&](std::size_t i, std::optional<std::string> bytes, const Error& error) {
                          if (auto edition = editionFromMetadata(bytes, error, order[i], true))
                            editions.push_back(std::move(edition));
                        });
  }
  installedEditions_ = std::move(editions);
}

std::string VNTEditionManagement::metadataName(EditionID editionID) {
  return VNTFileManagement::editionDirectoryName(editionID) + '/' + kMetadataFile;
}

EditionPtr VNTEditionManagement::loadEditionMetadata(const fs::path& dataDirectory,
                                                     EditionID editionID, bool logFailures) {
  Error error;
  const auto bytes = files().readFile(dataDirectory / metadataName(editionID), &error);
  return editionFromMetadata(bytes, error, editionID, logFailures);
}

EditionPtr VNTEditionManagement::editionFromMetadata(const std::optional<std::string>& bytes,
                                                     Error error, EditionID editionID,
                                                     bool logFailures) {
  // The metadata is read straight away; its folder is looked at only when
  // the read fails, to say which is missing. A folder check for every
  // edition would cost a good part of the whole load.
  if (!bytes) {
    Error folder;
    if (!VNTFileManagement::metadataStorageDirectoryForEditionID(editionID, false, &folder)) {
      if (logFailures)
        logf("Edition content directory doesn't exist: %s", folder.description.c_str());
      return nullptr;
    }
  }
  EditionPtr edition = bytes ? unarchiveEdition(*bytes, &error) : nullptr;
  if (!edition) {
    if (logFailures)
      logf("Edition metadata of %lld is unreadable and the edition is skipped: %s",
           static_cast<long long>(editionID), error.description.c_str());
    return nullptr;
  }
  // The folder is where the edition's pages are served from; a record of
  // another id there would stand for pages it does not have, and would
  // give the catalogue two records of one id.
  if (edition->editionID != editionID) {
    if (logFailures)
      logf("Edition metadata of %lld describes edition %lld and the edition is skipped.",
           static_cast<long long>(editionID), static_cast<long long>(edition->editionID));
    return nullptr;
  }
  return edition;
}

std::optional<std::set<EditionID>> VNTEditionManagement::recoverInstalledEditionIDs() {
  // Only a registry that is there but unreadable is rebuilt here: without a
  // data directory there is nothing to rebuild from.
  const auto dataDirectory = VNTFileManagement::rootStorageDirectory(false, nullptr);
  if (!dataDirectory || !files().exists(*dataDirectory / kRegistryFile)) return std::nullopt;
  return rebuildInstalledEditionIDs(*dataDirectory, "unreadable");
}

std::set<EditionID> VNTEditionManagement::rebuildInstalledEditionIDs(const fs::path& dataDirectory,
                                                                     const char* why) {
  // Forgetting every installed edition would be worse than trusting the
  // metadata in their folders.
  std::set<EditionID> ids;
  for (const auto& [name, path] :
       VNTFileManagement::contentsOfDirectoryAtURL(dataDirectory, nullptr)) {
    const auto id = editionIDFromDirectoryName(name);
    if (id && files().isDirectory(path) && loadEditionMetadata(dataDirectory, *id, false))
      ids.insert(*id);
  }
  Error error;
  if (saveInstalledEditionIDs(ids, &error)) {
    if (!ids.empty() || std::string_view(why) != "missing")
      logf("Rebuilt the %s installed-editions registry from %zu edition folders.", why, ids.size());
  } else {
    logf("Could not rewrite the installed-editions registry: %s", error.description.c_str());
  }
  return ids;
}

std::optional<std::set<EditionID>> VNTEditionManagement::installedEditionIDsFromDisk(Error* error) {
  const auto dataDirectory = VNTFileManagement::rootStorageDirectory(true, error);
  if (!dataDirectory) return std::nullopt;
  // A first launch has no registry and no edition folders; a registry lost
  // beside edition folders is rebuilt from them. The registry is read
  // first: the data directory, a thousand editions on, is listed only when
  // that read fails.
  auto bytes = files().readFile(*dataDirectory / kRegistryFile, error);
  if (!bytes) {
    const auto names = files().listNames(*dataDirectory, nullptr);
    if (!names || std::find(names->begin(), names->end(), kRegistryFile) == names->end()) {
      setError(error, {});
      return rebuildInstalledEditionIDs(*dataDirectory, "missing");
    }
    return std::nullopt;
  }
  const auto root = keyed::unarchive(*bytes, error, xmlPropertyLists());
  if (!root) return std::nullopt;
  if (!root->isSet() && !root->isArray()) {
    setError(error, {kCocoaErrorDomain, keyed::kCoderReadCorruptError,
                     "The installed-editions registry does not hold a set."});
    return std::nullopt;
  }
  std::set<EditionID> ids;
  for (const auto& item : root->items()) {
    if (!item.isNumber()) {
      setError(error, {kCocoaErrorDomain, keyed::kCoderReadCorruptError,
                       "The installed-editions registry holds something other than ids."});
      return std::nullopt;
    }
    ids.insert(item.isInteger() ? item.asInteger() : integerValueOfReal(item.asReal()));
  }
  return ids;
}

bool VNTEditionManagement::saveInstalledEditionIDs(const std::set<EditionID>& ids, Error* error) {
  const auto dataDirectory = VNTFileManagement::rootStorageDirectory(true, error);
  if (!dataDirectory) return false;
  std::vector<keyed::Value> items;
  for (const EditionID id : ids) items.push_back(keyed::Value::integer(id));
  const auto bytes = keyed::archive(keyed::Value::set(std::move(items)), nullptr);
  if (!bytes || !writeArchive(*dataDirectory, kRegistryFile, *bytes)) {
    setError(error, registryWriteError());
    return false;
  }
  return true;
}

bool VNTEditionManagement::updateEditionsDatabase(Error* error) {
  return saveInstalledEditionIDs(idsOf(installedEditions_), error);
}

std::set<EditionID> VNTEditionManagement::installedEditionIDs() const {
  return idsOf(installedEditions_);
}

std::optional<PageList> VNTEditionManagement::installEdition(const EditionPtr& edition,
                                                             Error* error) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  std::optional<PageList> pages = pageURLsForEditionOnDisk(*edition, error);
  if (!pages) {
    setError(error, {});
    pages = pageURLsInAppBundleForEdition(*edition, error);
  }
  if (!pages) {
    setError(error, {});
    pages = pageURLsInAppBundleForZippedEdition(*edition, error);
  }
  if (!pages) setError(error, {});
  edition->pageURLs = pages;

  const auto directory =
      VNTFileManagement::metadataStorageDirectoryForEditionID(edition->editionID, true, error);
  if (!directory) return std::nullopt;
  const auto bytes = archiveEdition(*edition, nullptr);
  if (!bytes || !writeArchive(*directory, kMetadataFile, *bytes)) {
    setError(error, registryWriteError());
    return std::nullopt;
  }

  if (!recordInstalledEdition(edition, error)) return std::nullopt;
  setError(error, {});
  return pages;
}

VNTEditionManagement::PlacedEdition VNTEditionManagement::placeUnpackedEdition(
    const platform::FileSystem& fileSystem, VNTEdition edition, const fs::path& staging,
    const fs::path& dataDirectory) {
  PlacedEdition placed;
  const fs::path target =
      dataDirectory / VNTFileManagement::editionDirectoryName(edition.editionID);
  // The page URLs name the pages where they will be once moved.
  auto pages = pageListOfFolder(fileSystem, staging, nullptr);
  if (pages) {
    const std::string from = fileURLString(staging, true);
    const std::string to = fileURLString(target, true);
    for (auto& page : *pages) page = to + page.substr(from.size());
  }
  edition.pageURLs = pages;
  const auto bytes = archiveEdition(edition, nullptr);
  if (!bytes || !fileSystem.writeFileAtomically(staging / kMetadataFile, *bytes,
                                                platform::Durability::Durable, nullptr)) {
    placed.error = registryWriteError();
    return placed;
  }
  if (!VNTFileManagement::carryOverToNewInstallation(fileSystem, target, staging, &placed.error))
    return placed;
  if (!fileSystem.moveItem(staging, target, &placed.error)) return placed;
  placed.placed = true;
  placed.pageURLs = std::move(pages);
  return placed;
}

bool VNTEditionManagement::recordPlacedEdition(const EditionPtr& edition,
                                               std::optional<PageList> pageURLs, Error* error) {
  edition->pageURLs = std::move(pageURLs);
  if (recordInstalledEdition(edition, error)) return true;
  if (!editionIsInstalled(*edition)) installedEditions_.push_back(edition);
  return false;
}

EditionPtr VNTEditionManagement::registerEditionFoundOnDisk(const fs::path& dataDirectory,
                                                            EditionID editionID, Error* error) {
  for (const auto& edition : installedEditions_)
    if (edition->editionID == editionID) return nullptr;
  auto edition = loadEditionMetadata(dataDirectory, editionID, false);
  if (!edition) return nullptr;
  // As for a placed edition: the folder is complete, so the edition is
  // installed even when the registry cannot say so yet.
  installedEditions_.push_back(edition);
  if (!saveInstalledEditionIDs(idsOf(installedEditions_), nullptr))
    setError(error, registryWriteError());
  return edition;
}

bool VNTEditionManagement::recordInstalledEdition(const EditionPtr& edition, Error* error) {
  auto editions = installedEditions_;
  const auto same = std::find_if(editions.begin(), editions.end(),
                                 [&](const EditionPtr& e) { return e->isEqual(*edition); });
  const bool replaced = same != editions.end();
  if (replaced) {
    *same = edition;
  } else {
    editions.push_back(edition);
  }
  // Memory follows the disk: an edition the registry could not take is not
  // installed, now or after the next launch; one it already names has its
  // new metadata on disk, so memory takes the new record.
  if (!saveInstalledEditionIDs(idsOf(editions), nullptr)) {
    if (replaced) installedEditions_ = std::move(editions);
    setError(error, registryWriteError());
    return false;
  }
  installedEditions_ = std::move(editions);
  return true;
}

bool VNTEditionManagement::deleteEditionWithID(EditionID editionID, Error* error) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  auto editions = installedEditions_;
  std::erase_if(editions, [&](const EditionPtr& e) { return e->editionID == editionID; });

  const auto directory =
      VNTFileManagement::rootStorageDirectoryForEditionID(editionID, false, error);
  if (!directory) {
    // Without its folder the edition cannot load again, whatever the
    // registry says.
    installedEditions_ = std::move(editions);
    return false;
  }
  // The registry goes first: once it no longer names the edition, the
  // edition is gone for this launch and the next, and memory follows. Had
  // the pages gone first, a failed registry write would leave a registered
  // edition without pages.
  if (!saveInstalledEditionIDs(idsOf(editions), nullptr)) {
    setError(error, registryWriteError());
    return false;
  }
  installedEditions_ = std::move(editions);
  return VNTFileManagement::removeContentsOfDirectoryAtURL(*directory, true, error);
}

EditionPtr VNTEditionManagement::editionForEditionID(EditionID editionID,
                                                     bool installIfNotInstalled, Error* error) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  for (const auto& edition : installedEditions_)
    if (edition->editionID == editionID) return edition;
  if (!installIfNotInstalled) return nullptr;
  for (const auto& edition : bundledEditions_) {
    if (edition->editionID != editionID) continue;
    return installEdition(edition, error) ? edition : nullptr;
  }
  return nullptr;
}

void VNTEditionManagement::prepareCoverFolders(std::vector<EditionID> ids, bool offer) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  if (VNTFileManagement::applicationLibraryDirectory().empty()) return;
  std::optional<std::set<EditionID>> keep;
  if (offer) {
    keep = installedEditionIDs();
  } else if (ids.empty()) {
    return;
  }
  std::function<CoverFolderWork()> work = [fileSystem = Context::current().platform().files,
                                           dataDirectory =
                                               VNTFileManagement::applicationDataDirectory(),
                                           ids = std::move(ids), keep = std::move(keep)] {
    return settleCoverFolders(*fileSystem, dataDirectory, ids, keep);
  };
  std::function<void(CoverFolderWork)> done = [](const CoverFolderWork& work) {
    if (work.made > 0 || work.swept > 0)
      logf("Made %zu cover folders; swept %zu of editions neither offered nor installed.",
           work.made, work.swept);
    if (work.failed > 0)
      logf("Could not make %zu cover folders: %s", work.failed,
           work.firstFailure.description.c_str());
  };
  if (const auto& queue = Context::current().platform().background)
    return platform::runInBackground<CoverFolderWork>(*queue, std::move(work), std::move(done));
  done(work());
}

VNTEditionManagement::CoverFolderWork VNTEditionManagement::settleCoverFolders(
    const platform::FileSystem& fileSystem, const fs::path& dataDirectory,
    const std::vector<EditionID>& listed, const std::optional<std::set<EditionID>>& keep) {
  constexpr const char* kCovers = VNTFileManagement::kCoverImageFolder;
  CoverFolderWork work;
  for (const EditionID id : listed) {
    const fs::path covers = dataDirectory / VNTFileManagement::editionDirectoryName(id) / kCovers;
    // Whatever is there already stays as it is, a link included.
    if (fileSystem.exists(covers)) continue;
    Error error;
    if (fileSystem.createDirectory(covers, true, &error)) {
      ++work.made;
    } else if (work.failed++ == 0) {
      work.firstFailure = error;
    }
  }
  if (!keep) return work;

  const auto names = fileSystem.listNames(dataDirectory, nullptr);
  if (!names) return work;
  const std::set<EditionID> listedIDs(listed.begin(), listed.end());
  for (const auto& name : *names) {
    const auto id = editionIDFromDirectoryName(name);
    if (!id || listedIDs.count(*id) != 0 || keep->count(*id) != 0) continue;
    const fs::path folder = dataDirectory / name;
    if (fileSystem.isSymbolicLink(folder)) continue;
    // Anything beside the cover folder (pages, metadata) may be an edition
    // that an install has just placed, not yet in `keep`: left alone.
    const auto inside = fileSystem.listNames(folder, nullptr);
    if (!inside || inside->size() != 1 || inside->front() != kCovers) continue;
    // Removes an empty folder only, and never one that is a link.
    if (!fileSystem.removeEmptyDirectory(folder / kCovers, nullptr)) continue;
    ++work.swept;
    // Hidden entries keep the edition folder.
    (void)fileSystem.removeEmptyDirectory(folder, nullptr);
  }
  return work;
}

bool VNTEditionManagement::editionIsInstalled(const VNTEdition& edition) {
  return editionForEditionID(edition.editionID, false, nullptr) != nullptr;
}

bool VNTEditionManagement::editionIsBundledEdition(const VNTEdition& edition) const {
  return std::any_of(bundledEditions_.begin(), bundledEditions_.end(),
                     [&](const EditionPtr& e) { return e->isEqual(edition); });
}

std::optional<PageList> VNTEditionManagement::pageURLsForEditionOnDisk(const VNTEdition& edition,
                                                                       Error* error) {
  const auto directory =
      VNTFileManagement::contentStorageDirectoryForEditionID(edition.editionID, true, error);
  if (!directory) return std::nullopt;
  return pageListOfFolder(files(), *directory, error);
}

std::optional<PageList> VNTEditionManagement::pageURLsInAppBundleForEdition(
    const VNTEdition& edition, Error* error) {
  const std::string folder =
      "Preloaded/" + VNTFileManagement::editionDirectoryName(edition.editionID);
  if (!bundle().pathForResource("page_000", "html", folder)) {
    setError(error, noPreloadedPagesError());
    return std::nullopt;
  }
  const auto directory =
      VNTFileManagement::contentStorageDirectoryForEditionID(edition.editionID, true, error);
  if (!directory) return std::nullopt;
  PageList pages;
  for (long n = 0; bundle().pathForResource(pageName(n), "", folder); ++n)
    pages.push_back(fileURLString(*directory / pageName(n), false));
  if (!VNTFileManagement::copyTree(bundle().resourcePath() / folder, *directory,
                                   platform::Durability::Durable))
    logf("Some preloaded files of edition %lld could not be copied.",
         static_cast<long long>(edition.editionID));
  return pages;
}

std::optional<PageList> VNTEditionManagement::pageURLsInAppBundleForZippedEdition(
    const VNTEdition& edition, Error* error) {
  const auto directory =
      VNTFileManagement::contentStorageDirectoryForEditionID(edition.editionID, true, error);
  if (!directory) return std::nullopt;
  const auto package = bundle().pathForResource(
      VNTFileManagement::editionDirectoryName(edition.editionID), "zip", "Preloaded");
  if (!package) {
    setError(error, noPreloadedPagesError());
    return std::nullopt;
  }
  logf("Unzipping...");
  const auto start = std::chrono::steady_clock::now();
  if (!VNTZipUtilities::unzipDataAtURL(*package, *directory, error)) {
    logf("Unzipping failed.");
    return std::nullopt;
  }
  logf("Unzipping and writing took %.2f seconds.",
       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return pageListOfFolder(files(), *directory, error);
}

}  // namespace vantrel
