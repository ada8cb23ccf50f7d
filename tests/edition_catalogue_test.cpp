/*
 * Runs the edition catalogue on real files in a test data directory and checks that three records
 * of the same state agree: the catalogue's list in memory, the registry file of installed ids, and
 * the metadata file in each edition folder. Tests place page files, package folders or zips, call
 * the catalogue, then read the files back through the fixture's helpers instead of asking the
 * catalogue. Building a second catalogue on the same files shows what survives a launch. Failures
 * come from folders put where a file belongs, or from a layer over the file system that fails one
 * named operation on one named file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "editions/EditionArchive.h"
#include "editions/VNTEditionManagement.h"
#include "platform/KeyedArchive.h"
#include "support/PlatformWrappers.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/TestPlatform.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
namespace keyed = platform::keyed;
using nlohmann::json;
using testing::readFile;
using testing::writeFile;

// Writes zips with Python's zipfile, an implementation independent of the
// unpacker under test: a JSON object from each zip's path to its entries
// (name to content) on standard input. One interpreter for all the zips of
// a test, as starting one is the slow part.
constexpr const char* kMakeZips = R"(
import json, sys, zipfile
for path, entries in json.load(sys.stdin).items():
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as archive:
        for name, content in entries.items():
            archive.writestr(name, content)
)";

std::string fileURL(const fs::path& path) { return "file://" + path.string(); }

// Keeps the order and any duplicates, so a test can check the position of a record; installedIDs()
// is the sorted variant.
std::vector<EditionID> idsOf(const std::vector<EditionPtr>& editions) {
  std::vector<EditionID> ids;
  for (const auto& edition : editions) ids.push_back(edition->editionID);
  return ids;
}

// Each call builds a new object, even for an id used before. Comparing pointers therefore tells
// which record the catalogue holds, and lookups given a fresh object can match only by id.
EditionPtr makeEdition(EditionID id, const std::string& title = "Issue") {
  return std::make_shared<VNTEdition>(
      json{{"edition_id", id}, {"edition_orientation", 1}, {"edition_title", title}}, std::nullopt);
}

class EditionCatalogueTest : public ::testing::Test {
 protected:
  // Declared before the catalogue so that it is constructed first and destroyed last; the
  // catalogue works on files under this platform's data directory.
  testing::TestPlatform platform;
  std::shared_ptr<VNTEditionManagement> catalogue = VNTEditionManagement::makeShared();

  // The folder name is the plain decimal id without padding: 7 is "7", never "007". Several tests
  // rely on the padded spelling not being an edition's folder.
  fs::path editionFolder(EditionID id) const {
    return platform.dataDirectory() / std::to_string(id);
  }
  fs::path registryFile() const { return platform.dataDirectory() / "installed_edition_IDs"; }

  // A new process on the same files.
  void restart() {
    // The platform must be relaunched before the new catalogue is built, so that the catalogue
    // starts on the new launch. The old catalogue object is held until makeShared() has returned,
    // as the assignment comes last.
    platform.relaunch();
    catalogue = VNTEditionManagement::makeShared();
  }

  // The ids in the registry file, sorted, duplicates kept; the root must
  // be a set of integers.
  std::vector<EditionID> registryOnDisk() const {
    // Decodes the file itself and does not ask the catalogue, so a list that is right in memory
    // but was never written is noticed.
    Error error;
    const auto root = keyed::unarchive(readFile(registryFile()), &error);
    std::vector<EditionID> ids;
    if (!root || !root->isSet()) {
      // ADD_FAILURE and not an ASSERT macro, because those return without a value and do not
      // compile in a function that returns one. The caller gets an empty list and the test is
      // marked as failed.
      ADD_FAILURE() << "the registry is not an archived set: " << error.description;
      return ids;
    }
    for (const auto& item : root->items()) {
      EXPECT_TRUE(item.isInteger());
      // The expectation above does not stop the loop, so the type is tested again before the item
      // is read as an integer.
      if (item.isInteger()) ids.push_back(item.asInteger());
    }
    // A set has no order to rely on; sorting lets the tests compare with a list of ascending ids.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Puts the real file system behind a fault layer (none with a null
  // fault), for this launch and the ones after it.
  void useFileSystemFaults(testing::FaultyFileSystem::Fault fault) {
    // An empty std::function is false, so passing nullptr takes this branch and removes the layer.
    if (!fault) {
      platform.decorate(nullptr);
      return;
    }
    // The fault is captured by value because the decorator is kept and used again at later
    // launches, long after this call's parameter is gone. The new layer is built around the
    // current file service before it takes that service's place.
    platform.decorate([fault](PlatformServices& services) {
      services.files = std::make_shared<testing::FaultyFileSystem>(services.files, fault);
    });
  }

  // Builds a new edition from the stored bytes, separate from the catalogue's own record. The
  // result can be null, so a test that is unsure of the file checks it before use.
  EditionPtr metadataOnDisk(EditionID id) const {
    return unarchiveEdition(readFile(editionFolder(id) / "edition_metadata"), nullptr);
  }

  // Sorted, so that tests which load from the registry set do not depend on the order in which its
  // ids are read.
  std::vector<EditionID> installedIDs() const {
    auto ids = idsOf(catalogue->installedEditions());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Zips named by edition id in the package's preloaded folder.
  void makePreloadedZips(const std::map<EditionID, json>& zips) {
    // Starts as an object because a default json value is null: with no zips, the script would
    // then read None and fail on items().
    json request = json::object();
    for (const auto& [id, entries] : zips)
      request[(platform.package() / "Preloaded" / (std::to_string(id) + ".zip")).string()] =
          entries;
    // Python's zipfile creates the archive but not its parent folder.
    fs::create_directories(platform.package() / "Preloaded");
    const auto result =
        testing::runProcess({"/usr/bin/env", "python3", "-c", kMakeZips}, request.dump());
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but runs on,
    // so later failures in it may just follow from this one.
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }

  // Installs an edition whose folder holds `pages`.
  void installWithPages(EditionID id, const std::vector<std::string>& pages) {
    // The pages must be on disk before the install, which lists what it finds there. Each file
    // holds its own name as content. With no pages, this loop writes nothing and creates no
    // folder.
    for (const auto& page : pages) writeFile(editionFolder(id) / page, page);
    Error error;
    catalogue->installEdition(makeEdition(id), &error);
    // Judges success by the error and not by the returned page list, which is absent for an
    // edition without pages even when the install succeeds.
    ASSERT_EQ(error, Error{}) << error.description;
  }
};

// Nothing is installed here, yet the registry must exist. registryOnDisk() also requires it to
// decode as a set, so a file that is merely present is not enough.
TEST_F(EditionCatalogueTest, FirstStartWritesAnEmptyRegistry) {
  EXPECT_TRUE(catalogue->installedEditions().empty());
  ASSERT_TRUE(fs::is_regular_file(registryFile()));
  EXPECT_EQ(registryOnDisk(), std::vector<EditionID>{});
  EXPECT_TRUE(catalogue->bundledEditions().empty());
}

TEST_F(EditionCatalogueTest, PageListsFollowTheNamesExactly) {
  // Names that read as a number but are not how a page of that number is
  // named end the list; the fourth digit starts at page 1000.
  struct Case {
    EditionID id;
    std::vector<std::string> files;
    // Length of the expected list; 0 stands for no list at all, not for an empty one.
    std::size_t pages;
  };
  std::vector<std::string> thousandAndOne;
  for (int n = 0; n <= 1000; ++n) {
    char name[32];
    // %03d pads to three digits but does not cut: 7 gives page_007.html and 1000 gives
    // page_1000.html. The loop makes 1001 names, 0 to 1000.
    std::snprintf(name, sizeof name, "page_%03d.html", n);
    thousandAndOne.push_back(name);
  }
  // Edition 42 has pages 0 to 2 and seven near misses for page 3, none of them exactly
  // page_003.html, so its list stops at three. Edition 43 lacks page 0 and so has no list,
  // although pages 1 and 2 are there.
  const std::vector<Case> cases = {
      {42,
       {"page_000.html", "page_001.html", "page_002.html", "page_0003.html", "page_3.html",
        "page_03.html", "page_+03.html", "page_-03.html", "page_003.htm", "page_ 03.html"},
       3},
      {43, {"page_001.html", "page_002.html"}, 0},
      {44, thousandAndOne, 1001},
  };
  for (const Case& c : cases) {
    for (const auto& file : c.files) writeFile(editionFolder(c.id) / file, file);
    Error error;
    const auto pages = catalogue->pageURLsForEditionOnDisk(*makeEdition(c.id), &error);
    if (c.pages == 0) {
      EXPECT_FALSE(pages) << c.id;
      continue;
    }
    ASSERT_TRUE(pages) << c.id;
    ASSERT_EQ(pages->size(), c.pages) << c.id;
    // The valid names come first and in page order in each case, so the last listed page is at
    // pages - 1: files[2] for edition 42, files[1000] or page_1000.html for edition 44.
    EXPECT_EQ(pages->back(), fileURL(editionFolder(c.id) / c.files[c.pages - 1])) << c.id;
  }
}

TEST_F(EditionCatalogueTest, InstallingTwiceKeepsOneRecordInItsPlace) {
  installWithPages(42, {"page_000.html"});
  installWithPages(43, {"page_000.html"});
  const auto again = makeEdition(42, "Corrected issue");
  // Starts with a leftover error to show that a successful install clears it and does not merely
  // leave it alone.
  Error error{"caller", 9, "stale"};
  const auto pages = catalogue->installEdition(again, &error);

  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages, std::vector<std::string>{fileURL(editionFolder(42) / "page_000.html")});
  EXPECT_EQ(error, Error{});
  // Compared unsorted on purpose: the second install of 42 must replace the record in place, not
  // move it behind 43.
  EXPECT_EQ(idsOf(catalogue->installedEditions()), (std::vector<EditionID>{42, 43}));
  // A pointer comparison: the catalogue holds the very object passed in, not a copy and not the
  // first record. The install also sets the page list on that object.
  EXPECT_EQ(catalogue->installedEditions().front(), again);
  EXPECT_EQ(again->pageURLs, pages);
  EXPECT_EQ(registryOnDisk(), (std::vector<EditionID>{42, 43}));
  EXPECT_EQ(metadataOnDisk(42)->title, "Corrected issue");
}

// No page list comes back, yet the install succeeded. A caller can tell this from a failure only
// by the error, which is cleared here and filled in when a write fails.
TEST_F(EditionCatalogueTest, AnEditionWithoutPagesIsInstalledAllTheSame) {
  Error error{"caller", 9, "stale"};
  EXPECT_FALSE(catalogue->installEdition(makeEdition(42), &error));
  EXPECT_EQ(error, Error{});
  EXPECT_EQ(installedIDs(), std::vector<EditionID>{42});
  EXPECT_EQ(registryOnDisk(), std::vector<EditionID>{42});
  const auto stored = metadataOnDisk(42);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->editionID, 42);
  // The absence of pages is stored as such, not as an empty list.
  EXPECT_FALSE(stored->pageURLs);
}

// The listed editions get their cover folders; with an offer, the cover
// folders that editions neither listed nor installed left empty go, and
// nothing else: no file, nothing beside pages, nothing through a link.
TEST_F(EditionCatalogueTest, SettlingCoverFoldersMakesListedOnesAndSweepsOnlyEmptyWithdrawnOnes) {
  const fs::path data = platform.dataDirectory();
  // Takes the folder name as text, so that a spelling such as "007", which no id produces, can be
  // used too.
  const auto covers = [&](const std::string& edition) { return data / edition / "Cover_image"; };
  // Lies outside the data directory and holds the targets of the links below, so anything made or
  // removed through a link shows up here.
  const testing::TempDir outside;
  fs::create_directories(outside.path() / "9" / "Cover_image");
  fs::create_directories(outside.path() / "empty");
  writeFile(covers("2") / "cover.jpg", "two");   // listed, cover fetched
  fs::create_directories(covers("3"));           // installed, not listed
  fs::create_directories(covers("4"));           // withdrawn, empty
  writeFile(covers("5") / "cover.jpg", "five");  // withdrawn, with a cover
  writeFile(covers("6") / ".partial", "");       // withdrawn, a cover on its way
  writeFile(data / "7" / ".keep", "");           // withdrawn, something hidden beside
  fs::create_directories(covers("7"));
  writeFile(data / "8" / "page_000.html", "");  // pages just placed by an install
  fs::create_directories(covers("8"));
  fs::create_directory_symlink(outside.path() / "9", data / "9");
  fs::create_directories(data / "10");
  fs::create_directory_symlink(outside.path() / "empty", covers("10"));
  fs::create_directories(covers("007"));                      // not an edition's name
  fs::create_directory_symlink(outside.path(), data / "11");  // listed, but a link

  const std::vector<EditionID> listed = {1, 2, 11};
  // The function gets the file service, the data directory and both id lists as arguments; the
  // fixture's catalogue takes no part in this test.
  auto& files = *platform.platform().services.files;
  // A list that is not an offer sweeps nothing.
  auto work = VNTEditionManagement::settleCoverFolders(files, data, listed, std::nullopt);
  // Of the listed 1, 2 and 11, only 1 needs a new cover folder: 2 has one already, and 11 is a
  // link, which is refused with ELOOP and counted as the one failure.
  EXPECT_EQ(work.made, 1u);
  EXPECT_EQ(work.swept, 0u);
  EXPECT_EQ(work.failed, 1u);
  EXPECT_EQ(work.firstFailure.code, ELOOP);
  EXPECT_TRUE(fs::is_directory(covers("1")));
  EXPECT_TRUE(fs::is_directory(covers("4")));

  // The set holds the installed ids. Passing one, even a small one, is what turns the sweep on;
  // the first call passed nullopt and left the empty folder of 4 in place.
  work = VNTEditionManagement::settleCoverFolders(files, data, listed, std::set<EditionID>{3});
  EXPECT_EQ(work.made, 0u);
  // The two are 4 and 7. For 4 the edition folder goes along with its cover folder, but for 7 only
  // the cover folder goes, as .keep still lies beside it. Nothing is made this time because 1 got
  // its folder in the first call.
  EXPECT_EQ(work.swept, 2u);
  struct Case {
    const char* name;
    fs::path item;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"listed, made", covers("1"), true},
      {"listed, fetched cover", covers("2") / "cover.jpg", true},
      {"installed", covers("3"), true},
      {"withdrawn, empty", data / "4", false},
      {"withdrawn, with a cover", covers("5") / "cover.jpg", true},
      {"withdrawn, a hidden file in the cover folder", covers("6") / ".partial", true},
      {"withdrawn, a hidden entry beside: the cover folder", covers("7"), false},
      {"withdrawn, a hidden entry beside: the edition folder", data / "7" / ".keep", true},
      {"withdrawn, pages beside", covers("8"), true},
      {"edition folder a link", data / "9", true},
      {"edition folder a link: what it leads to", outside.path() / "9" / "Cover_image", true},
      {"cover folder a link", covers("10"), true},
      {"cover folder a link: what it leads to", outside.path() / "empty", true},
      {"not an edition", covers("007"), true},
      {"listed, a link: nothing made through it", outside.path() / "Cover_image", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the link itself. A plain exists() would follow it and report on the
    // target, which has cases of its own.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.item)), c.stays);
  }
}

TEST_F(EditionCatalogueTest, InstallFallsThroughToThePackagesPages) {
  // The folder already holds the cover folder that every listed edition
  // gets, but no pages: the package's pages must still be found.
  platform.writePackageFile("Preloaded/7/page_000.html", "seven");
  // Edition 7 is preloaded as a folder and edition 9 only as a zip, so the loop takes the install
  // through both package sources.
  makePreloadedZips({{9, {{"page_000.html", "nine"}, {"page_001.html", "nine, 2"}}}});
  for (const auto& [id, count] : std::vector<std::pair<EditionID, std::size_t>>{{7, 1}, {9, 2}}) {
    const auto edition = makeEdition(id);
    // Creates the cover folder before the install, so that the edition folder exists but holds no
    // page. An install that took an existing folder for a complete one would fail here.
    ASSERT_TRUE(VNTFileManagement::coverImageStorageDirectoryForEditionID(id, true, nullptr));
    ASSERT_TRUE(fs::is_directory(editionFolder(id) / "Cover_image"));

    Error error;
    const auto pages = catalogue->installEdition(edition, &error);
    ASSERT_TRUE(pages) << id;
    EXPECT_EQ(pages->size(), count) << id;
    EXPECT_EQ(pages->front(), fileURL(editionFolder(id) / "page_000.html")) << id;
    // The pages found in the package must also reach the stored metadata, or the next launch would
    // load the edition without them.
    EXPECT_EQ(metadataOnDisk(id)->pageURLs, pages) << id;
  }
  EXPECT_EQ(readFile(editionFolder(9) / "page_001.html"), "nine, 2");
}

TEST_F(EditionCatalogueTest, FailedWritesAnswerCode1) {
  // A folder where a file must be renamed into place makes the write fail.
  fs::create_directories(editionFolder(50) / "edition_metadata" / "in-the-way");
  Error error;
  EXPECT_FALSE(catalogue->installEdition(makeEdition(50), &error));
  EXPECT_EQ(error.domain, kEditionManagementErrorDomain);
  EXPECT_EQ(error.code, 1);
  EXPECT_TRUE(catalogue->installedEditions().empty());
  EXPECT_EQ(registryOnDisk(), std::vector<EditionID>{});
  // A write that fails at the rename must not leave a temporary file with a dot name in the
  // edition folder. The blocking folder itself has an ordinary name and may stay.
  for (const auto& entry : fs::directory_iterator(editionFolder(50)))
    EXPECT_NE(entry.path().filename().string().front(), '.') << "left behind: " << entry.path();

  // The registry cannot be replaced: the edition is not installed, in
  // memory as on disk, although its metadata was written; a delete then
  // fails at the registry too.
  fs::remove(registryFile());
  // The folder is not empty, so renaming a file onto it fails. The ids in memory are still none,
  // as the install of 50 failed earlier.
  fs::create_directories(registryFile() / "in-the-way");
  error = {};
  EXPECT_FALSE(catalogue->installEdition(makeEdition(51), &error));
  EXPECT_EQ(error.domain, kEditionManagementErrorDomain);
  EXPECT_EQ(error.code, 1);
  EXPECT_TRUE(catalogue->installedEditions().empty());
  // Shows the order of the install: metadata first, registry second. A failure at the registry
  // thus leaves a metadata file for an edition that does not count as installed.
  EXPECT_TRUE(metadataOnDisk(51));
  // Cleared because the failed install also left code 1; without this the check after the delete
  // could pass on the old value.
  error = {};
  EXPECT_FALSE(catalogue->deleteEditionWithID(51, &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_TRUE(catalogue->installedEditions().empty());
}

TEST_F(EditionCatalogueTest, AFullDiskChangesNeitherTheCatalogueNorWhatIsStored) {
  struct Case {
    std::string name;
    std::string file;  // the write that fails
    int errnoValue;
  };
  const std::vector<Case> cases = {
      {"metadata, disk full", "edition_metadata", ENOSPC},
      {"registry, disk full", "installed_edition_IDs", ENOSPC},
      {"registry, quota", "installed_edition_IDs", EDQUOT},
  };
  installWithPages(42, {"page_000.html"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the atomic write of the named file fails. Reads and other writes work as before, so
    // each case isolates one step of the install.
    useFileSystemFaults(
        testing::FaultyFileSystem::onName("writeFileAtomically", c.file, c.errnoValue));

    // A new edition, and a new record for an installed one.
    for (const EditionID id : {43, 42}) {
      Error error;
      EXPECT_FALSE(catalogue->installEdition(makeEdition(id, "New"), &error)) << id;
      // The description is compared with itself, so only the domain and the code are fixed and the
      // wording stays free.
      EXPECT_EQ(error, (Error{kEditionManagementErrorDomain, 1, error.description})) << id;
    }
    EXPECT_EQ(installedIDs(), std::vector<EditionID>{42});
    // Only a failing registry stops a delete. It must do so before any page is removed, or the
    // registry would go on naming an edition whose files are gone.
    if (c.file == "installed_edition_IDs") {
      // A delete that cannot rewrite the registry keeps the edition whole.
      Error error;
      EXPECT_FALSE(catalogue->deleteEditionWithID(42, &error));
      EXPECT_EQ(error.code, 1);
      EXPECT_EQ(installedIDs(), std::vector<EditionID>{42});
      EXPECT_TRUE(fs::exists(editionFolder(42) / "page_000.html"));
    }
    EXPECT_EQ(registryOnDisk(), std::vector<EditionID>{42});
    // Memory says what the next launch will find.
    const auto title = catalogue->installedEditions().front()->title;
    EXPECT_EQ(metadataOnDisk(42)->title, title);
    // The fault is still in place for this launch, so loading must manage without the failing
    // write.
    restart();
    EXPECT_EQ(installedIDs(), std::vector<EditionID>{42});
    EXPECT_EQ(catalogue->installedEditions().front()->title, title);

    useFileSystemFaults(nullptr);
    // Puts back the title "Issue" and a good registry, so that each case starts from the same
    // state.
    installWithPages(42, {"page_000.html"});
  }
}

TEST_F(EditionCatalogueTest, DeletingReportsPagesThatCouldNotBeRemoved) {
  installWithPages(42, {"page_000.html", "page_001.html", "page_002.html"});
  // Only the removal of page_001.html fails. Its neighbours on both sides show that the delete
  // does not stop at the first failure.
  useFileSystemFaults(testing::FaultyFileSystem::onName("removeItem", "page_001.html", EACCES));

  Error error;
  EXPECT_FALSE(catalogue->deleteEditionWithID(42, &error));
  EXPECT_EQ(error.domain, kPosixErrorDomain);
  EXPECT_EQ(error.code, EACCES);
  // The edition is gone; the other entries went all the same.
  EXPECT_TRUE(catalogue->installedEditions().empty());
  // The registry is already without 42 although the delete reports an error: the id is taken out
  // whether or not every file can be removed.
  EXPECT_EQ(registryOnDisk(), std::vector<EditionID>{});
  EXPECT_FALSE(fs::exists(editionFolder(42) / "page_000.html"));
  EXPECT_FALSE(fs::exists(editionFolder(42) / "page_002.html"));
  EXPECT_FALSE(fs::exists(editionFolder(42) / "edition_metadata"));
  EXPECT_TRUE(fs::exists(editionFolder(42) / "page_001.html"));

  // Once the fault passes, deleting again finishes the job.
  useFileSystemFaults(nullptr);
  error = {};
  // Works although 42 is no longer in the registry, because its folder still exists. An id without
  // a folder is refused, as the test with id 99 shows.
  EXPECT_TRUE(catalogue->deleteEditionWithID(42, &error));
  EXPECT_EQ(error, Error{});
  EXPECT_FALSE(fs::exists(editionFolder(42) / "page_001.html"));
}

TEST_F(EditionCatalogueTest, DeletingEmptiesTheFolderButKeepsTheCover) {
  // The cover and .keep must outlast the delete; img, the pages and the metadata must go. Edition
  // 43 is there to show that nothing else is touched.
  writeFile(editionFolder(42) / "Cover_image" / "cover.jpg", "jpeg");
  writeFile(editionFolder(42) / ".keep", "hidden");
  writeFile(editionFolder(42) / "img" / "a.png", "png");
  installWithPages(42, {"page_000.html", "page_001.html"});
  installWithPages(43, {"page_000.html"});

  Error error;
  EXPECT_TRUE(catalogue->deleteEditionWithID(42, &error));
  EXPECT_EQ(error, Error{});

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(editionFolder(42)))
    left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  // A dot sorts before a capital letter, so .keep comes first.
  EXPECT_EQ(left, (std::vector<std::string>{".keep", "Cover_image"}));
  EXPECT_EQ(readFile(editionFolder(42) / "Cover_image" / "cover.jpg"), "jpeg");
  EXPECT_EQ(installedIDs(), std::vector<EditionID>{43});
  EXPECT_EQ(registryOnDisk(), std::vector<EditionID>{43});
}

TEST_F(EditionCatalogueTest, DeletingAnIdWithoutFolderFailsAndLeavesTheRegistry) {
  installWithPages(42, {"page_000.html"});
  // The inode number tells whether the file was replaced: an atomic write renames a new file into
  // place, which gets another inode even when the bytes are the same.
  struct stat before {};
  ASSERT_EQ(::stat(registryFile().c_str(), &before), 0);

  Error error;
  EXPECT_FALSE(catalogue->deleteEditionWithID(99, &error));
  EXPECT_EQ(error.domain, kCocoaErrorDomain);
  EXPECT_EQ(error.code, kFileNoSuchFileError);

  // Not rewritten, not even with the same content: the same file is there.
  struct stat after {};
  ASSERT_EQ(::stat(registryFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(registryOnDisk(), std::vector<EditionID>{42});
  EXPECT_EQ(installedIDs(), std::vector<EditionID>{42});
  // Looking for the folder of an unknown id must not create it.
  EXPECT_FALSE(fs::exists(editionFolder(99)));
}

TEST_F(EditionCatalogueTest, RestartLoadsExactlyWhatRegistryAndMetadataSay) {
  installWithPages(42, {"page_000.html", "page_001.html"});
  installWithPages(43, {});
  installWithPages(44, {"page_000.html"});
  // 44 keeps its folder and metadata but leaves the registry.
  ASSERT_TRUE(catalogue->saveInstalledEditionIDs({42, 43}, nullptr));
  // Keeps the old record alive beyond the restart through shared ownership, so that the loaded one
  // can be compared with it field by field.
  const auto before = catalogue->editionForEditionID(42, false, nullptr);

  restart();
  EXPECT_EQ(installedIDs(), (std::vector<EditionID>{42, 43}));
  const auto loaded = catalogue->editionForEditionID(42, false, nullptr);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->title, "Issue");
  EXPECT_EQ(loaded->orientation, before->orientation);
  EXPECT_EQ(loaded->pageURLs, before->pageURLs);
  EXPECT_EQ(loaded->pageURLs->size(), 2u);
  EXPECT_EQ(loaded->initializerDictionary, before->initializerDictionary);
  // Edition 43 was installed without pages and must come back without a list, not with an empty
  // one.
  EXPECT_FALSE(catalogue->editionForEditionID(43, false, nullptr)->pageURLs);
}

TEST_F(EditionCatalogueTest, BrokenEditionsAreDroppedWhileTheOthersLoad) {
  // Edition 41 stays intact as the control. The others each break in one way: no folder (42),
  // unreadable metadata (43), no metadata file (44), metadata of another edition (46).
  for (const EditionID id : {41, 42, 43, 44, 46}) installWithPages(id, {"page_000.html"});
  fs::remove_all(editionFolder(42));
  writeFile(editionFolder(43) / "edition_metadata", "garbage");
  fs::remove(editionFolder(44) / "edition_metadata");
  // Another edition's metadata: its pages are not in this folder.
  fs::copy_file(editionFolder(41) / "edition_metadata", editionFolder(46) / "edition_metadata",
                fs::copy_options::overwrite_existing);

  restart();
  EXPECT_EQ(idsOf(catalogue->installedEditions()), std::vector<EditionID>{41});
  EXPECT_EQ(platform.log().count("Edition content directory doesn't exist: ", true), 1);
  EXPECT_EQ(platform.log().count("Edition metadata of 43 is unreadable", true), 1);
  EXPECT_EQ(platform.log().count("Edition metadata of 44 is unreadable", true), 1);
  EXPECT_EQ(platform.log().count("Edition metadata of 46 describes edition 41", true), 1);
  // Loading does not rewrite the registry; the next write does.
  EXPECT_EQ(registryOnDisk(), (std::vector<EditionID>{41, 42, 43, 44, 46}));
  // The install writes the ids held in memory plus the new one, so the four dropped ids leave the
  // registry here and not at load time.
  installWithPages(45, {});
  EXPECT_EQ(registryOnDisk(), (std::vector<EditionID>{41, 45}));
}

TEST_F(EditionCatalogueTest, RegistryIdsStoredAsRealsAreRead) {
  installWithPages(41, {});
  installWithPages(42, {});
  // 42.0 must be read as 42. 1e300 is beyond any 64-bit integer and NaN is no number, and casting
  // either straight to an integer is undefined in C++, so both need handling before the
  // conversion. The load must go on past them.
  const auto registry = keyed::archive(
      keyed::Value::set({keyed::Value::integer(41), keyed::Value::real(42.0),
                         keyed::Value::real(1e300), keyed::Value::real(std::nan(""))}),
      nullptr);
  writeFile(registryFile(), *registry);
  restart();
  EXPECT_EQ(installedIDs(), (std::vector<EditionID>{41, 42}));
  // The two that name no folder are dropped as missing editions.
  EXPECT_EQ(platform.log().count("Edition content directory doesn't exist: ", true), 2);
}

TEST_F(EditionCatalogueTest, AMissingOrUnreadableRegistryIsRebuiltFromTheEditionFolders) {
  installWithPages(41, {"page_000.html"});
  installWithPages(42, {});
  // Folders that are not installed editions: one with only the cover
  // folder, one whose name is not an id, one whose name is not the id's
  // own spelling, one holding another edition's metadata.
  makeEdition(43)->dictionaryForJSONRepresentation();
  for (const char* folder : {"notes", "041", "47"}) {
    fs::create_directories(platform.dataDirectory() / folder);
    // All three get the metadata of 41. For "041" the number and the metadata agree and only the
    // spelling is wrong, so a rebuild that merely parsed the name would list 41 twice.
    fs::copy(editionFolder(41) / "edition_metadata", platform.dataDirectory() / folder);
  }

  const auto text = keyed::archive(keyed::Value::string("41,42"), nullptr);
  // Decodes as a set, so the root passes and only the type of its item makes the registry
  // unreadable.
  const auto setOfText = keyed::archive(keyed::Value::set({keyed::Value::string("41")}), nullptr);
  // Taken while the registry is intact; the truncated case is cut from this copy, as the file
  // itself is overwritten by each case.
  const std::string good = readFile(registryFile());
  // No bytes: the registry is missing, lost beside the edition folders.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"missing", std::nullopt},     {"empty", ""},
      {"garbage", "not an archive"}, {"truncated", good.substr(0, good.size() - 10)},
      {"a string", *text},           {"a set of text", *setOfText},
  };
  for (const auto& [name, bytes] : cases) {
    // Tests whether the optional holds a value, not what the value is: only the missing case
    // removes the file.
    if (bytes) {
      writeFile(registryFile(), *bytes);
    } else {
      fs::remove(registryFile());
    }
    // Cleared before the restart so that the counts below belong to this case alone.
    platform.log().clear();
    restart();
    EXPECT_EQ(installedIDs(), (std::vector<EditionID>{41, 42})) << name;
    // A rebuilt registry is written at once, unlike an ordinary load that drops broken editions
    // and leaves the file as it was.
    EXPECT_EQ(registryOnDisk(), (std::vector<EditionID>{41, 42})) << name;
    // A missing registry is not logged as a failed read; it gets only the message about the
    // rebuild.
    EXPECT_EQ(platform.log().count("Can't retrieve installed edition IDs from disk: ", true),
              bytes ? 1 : 0)
        << name;
    const std::string rebuilt =
        std::string("Rebuilt the ") + (bytes ? "unreadable" : "missing") + " installed-editions";
    EXPECT_EQ(platform.log().count(rebuilt, true), 1) << name;
  }
}

TEST_F(EditionCatalogueTest, LookupWithoutInstallLeavesTheCallersError) {
  installWithPages(42, {"page_000.html"});
  const Error callers{"caller", 5, "kept"};
  // Id 99 is neither installed nor in the package, so asking for an install changes nothing: the
  // answer is null both times, and the caller's error is kept, not cleared.
  for (const bool install : {false, true}) {
    Error error = callers;
    EXPECT_EQ(catalogue->editionForEditionID(99, install, &error), nullptr) << install;
    EXPECT_EQ(error, callers) << install;
  }
  EXPECT_EQ(catalogue->editionForEditionID(42, false, nullptr),
            catalogue->installedEditions().front());
  // The argument is a new object that the catalogue has never seen, so the match can only be by
  // id.
  EXPECT_TRUE(catalogue->editionIsInstalled(*makeEdition(42)));
  EXPECT_FALSE(catalogue->editionIsInstalled(*makeEdition(99)));
  // Being installed does not make an edition a bundled one; the two questions are answered
  // separately.
  EXPECT_FALSE(catalogue->editionIsBundledEdition(*makeEdition(42)));
  EXPECT_FALSE(catalogue->editionIsBundledEdition(*makeEdition(99)));
}

TEST_F(EditionCatalogueTest, PreloadedFolderIsCopiedAndListed) {
  platform.writePackageFile("Preloaded/7/page_000.html", "first");
  platform.writePackageFile("Preloaded/7/page_001.html", "second");
  platform.writePackageFile("Preloaded/7/img/a.png", "png");
  platform.writePackageFile("Preloaded/7/.DS_Store", "finder");
  const auto edition = makeEdition(7);

  Error error;
  // Called directly and not through an install, so this covers only the copying and the listing.
  const auto pages = catalogue->pageURLsInAppBundleForEdition(*edition, &error);
  ASSERT_TRUE(pages) << error.description;
  EXPECT_EQ(*pages, (std::vector<std::string>{fileURL(editionFolder(7) / "page_000.html"),
                                              fileURL(editionFolder(7) / "page_001.html")}));
  EXPECT_EQ(readFile(editionFolder(7) / "page_000.html"), "first");
  EXPECT_EQ(readFile(editionFolder(7) / "page_001.html"), "second");
  EXPECT_EQ(readFile(editionFolder(7) / "img" / "a.png"), "png");
  // Hidden files in the package are not copied, while subfolders such as img are, though they
  // never appear in the page list.
  EXPECT_FALSE(fs::exists(editionFolder(7) / ".DS_Store"));

  // A second call copies again over the earlier copies.
  platform.writePackageFile("Preloaded/7/page_000.html", "first, revised");
  platform.writePackageFile("Preloaded/7/img/a.png", "png, revised");
  // The list stays the same while the contents change, both at the top level and inside the
  // subfolder: existing copies are overwritten, not skipped.
  EXPECT_EQ(catalogue->pageURLsInAppBundleForEdition(*edition, &error), pages);
  EXPECT_EQ(readFile(editionFolder(7) / "page_000.html"), "first, revised");
  EXPECT_EQ(readFile(editionFolder(7) / "img" / "a.png"), "png, revised");
}

TEST_F(EditionCatalogueTest, PackageWithoutTheFirstPageAnswersCode2) {
  // Edition 8 has later pages but no page_000; edition 3 has nothing.
  platform.writePackageFile("Preloaded/8/page_001.html", "second");
  for (const EditionID id : {8, 3}) {
    Error error;
    EXPECT_FALSE(catalogue->pageURLsInAppBundleForEdition(*makeEdition(id), &error)) << id;
    EXPECT_EQ(error, (Error{kEditionManagementErrorDomain, 2, error.description})) << id;
    // For 8 this shows that the first page is checked before anything is copied; otherwise
    // page_001.html would have created the folder.
    EXPECT_FALSE(fs::exists(editionFolder(id))) << id;
    // Both calls answer code 2, so the error is cleared to make sure that the second call sets it
    // itself.
    error = {};
    EXPECT_FALSE(catalogue->pageURLsInAppBundleForZippedEdition(*makeEdition(id), &error)) << id;
    EXPECT_EQ(error, (Error{kEditionManagementErrorDomain, 2, error.description})) << id;
  }
}

TEST_F(EditionCatalogueTest, PreloadedZipIsUnpackedAndListed) {
  makePreloadedZips(
      {{9,
        {{"page_000.html", "first"}, {"page_001.html", "second"}, {"css/style.css", "body {}"}}}});
  Error error;
  const auto pages = catalogue->pageURLsInAppBundleForZippedEdition(*makeEdition(9), &error);
  ASSERT_TRUE(pages) << error.description;
  EXPECT_EQ(*pages, (std::vector<std::string>{fileURL(editionFolder(9) / "page_000.html"),
                                              fileURL(editionFolder(9) / "page_001.html")}));
  EXPECT_EQ(readFile(editionFolder(9) / "page_001.html"), "second");
  // Entries inside a folder of the zip keep their path, and the stylesheet is unpacked without
  // counting as a page.
  EXPECT_EQ(readFile(editionFolder(9) / "css" / "style.css"), "body {}");
  EXPECT_EQ(platform.log().count("Unzipping..."), 1);
  EXPECT_EQ(platform.log().count("Unzipping and writing took ", true), 1);
}

TEST_F(EditionCatalogueTest, PreloadedZipCompletesPagesAlreadyOnDisk) {
  // Neither source is complete: page 0 is on disk only, pages 1 and 2 are in the zip only. The
  // list must be made from the folder after unpacking, not from the zip's entries.
  writeFile(editionFolder(10) / "page_000.html", "on disk");
  makePreloadedZips({{10, {{"page_001.html", "second"}, {"page_002.html", "third"}}},
                     {12, {{"page_001.html", "second"}}}});
  const auto pages = catalogue->pageURLsInAppBundleForZippedEdition(*makeEdition(10), nullptr);
  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages, (std::vector<std::string>{fileURL(editionFolder(10) / "page_000.html"),
                                              fileURL(editionFolder(10) / "page_001.html"),
                                              fileURL(editionFolder(10) / "page_002.html")}));
  EXPECT_EQ(readFile(editionFolder(10) / "page_000.html"), "on disk");

  // Without a first page anywhere there is no list, so that install moves on.
  EXPECT_FALSE(catalogue->pageURLsInAppBundleForZippedEdition(*makeEdition(12), nullptr));
}

TEST_F(EditionCatalogueTest, DamagedPreloadedZipIsReportedAndInstallGoesOn) {
  // Begins with the signature of a zip's local file header, so looking at the first bytes alone
  // would not reveal the damage.
  platform.writePackageFile("Preloaded/11.zip", "PK\x03\x04 but not really a zip");
  Error error;
  EXPECT_FALSE(catalogue->pageURLsInAppBundleForZippedEdition(*makeEdition(11), &error));
  EXPECT_EQ(error.domain, "VantrelZipErrorDomain");
  EXPECT_EQ(platform.log().count("Unzipping failed."), 1);

  error = {};
  // The same zip makes the direct call report an error, but an install treats it as a source
  // without pages: the error stays empty and the edition is installed without a list.
  EXPECT_FALSE(catalogue->installEdition(makeEdition(11), &error));
  EXPECT_EQ(error, Error{});
  EXPECT_EQ(installedIDs(), std::vector<EditionID>{11});
}

TEST_F(EditionCatalogueTest, PageListOnDiskIsContiguousFromPage0) {
  std::vector<std::string> thousandAndOne;
  for (int n = 0; n <= 1000; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "page_%03d.html", n);
    thousandAndOne.push_back(name);
  }
  struct Case {
    const char* name;
    EditionID id;
    std::vector<std::string> files;
    // nullopt means that no list is expected; otherwise these are file names, turned into URLs in
    // the loop below.
    std::optional<std::vector<std::string>> expected;
  };
  // In the gap case page_002.html is missing, so page_003.html is left out although it exists: the
  // list is 0 and 1. A hidden .page_000.html does not count as the first page, so page_001.html
  // gives no list either.
  const std::vector<Case> cases = {
      {"empty", 20, {}, std::nullopt},
      {"gap",
       21,
       {"page_000.html", "page_001.html", "page_003.html", "style.css"},
       std::vector<std::string>{"page_000.html", "page_001.html"}},
      {"cover only", 22, {"Cover_image/cover.jpg"}, std::nullopt},
      {"no first page", 23, {"page_001.html", "page_002.html"}, std::nullopt},
      {"four digits", 24, thousandAndOne, thousandAndOne},
      {"hidden first page", 25, {".page_000.html", "page_001.html"}, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const auto& file : c.files) writeFile(editionFolder(c.id) / file, "");
    Error error;
    const auto pages = catalogue->pageURLsForEditionOnDisk(*makeEdition(c.id), &error);
    // Finding no pages is an ordinary answer and not a failure, so the error stays empty in every
    // case.
    EXPECT_EQ(error, Error{}) << c.name;
    // For the empty case the test writes no file at all, yet the edition folder is there after the
    // call.
    EXPECT_TRUE(fs::is_directory(editionFolder(c.id))) << c.name;
    std::optional<std::vector<std::string>> expected;
    if (c.expected) {
      // Gives the optional an empty list to fill. Comparing optionals then covers both outcomes at
      // once: presence first, then the URLs in order.
      expected.emplace();
      for (const auto& name : *c.expected) expected->push_back(fileURL(editionFolder(c.id) / name));
    }
    EXPECT_EQ(pages, expected) << c.name;
  }
}

}  // namespace
}  // namespace vantrel
