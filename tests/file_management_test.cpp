/*
 * Checks file handling against real files in a temporary tree, through the platform's FileSystem
 * interface and through VNTFileManagement, which places edition folders under the data directory.
 * A test lays out files under the fixture's platform, makes a call, then compares the result, the
 * Error and sometimes the log with what std::filesystem finds on disk. Much of the weight lies on
 * failures: they must carry a definite code and leave the tree as it was. Two tests make system
 * limits bite and bring the outcome back as an exit code. The closing test converts between paths
 * and file URLs and needs no fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "editions/VNTFileManagement.h"
#include "platform/FileURL.h"
#include "support/PlatformWrappers.h"
#include "support/TempDir.h"
#include "support/TestPlatform.h"

namespace vantrel {
namespace {

using testing::readFile;
using testing::writeFile;

// GoogleTest builds a new fixture object for every test, so no test sees another's platform. The
// data directory does not exist at the start: a test that needs it must create it, and some rely
// on its absence.
class FileManagementTest : public ::testing::Test {
 protected:
  testing::TestPlatform platform;
  platform::FileSystem& fileSystem() { return *platform.platform().services.files; }
};

// Files are read in one call when they are as long as they say; sizes around
// that first read and the growth after it must come back whole.
TEST_F(FileManagementTest, FilesReadBackWholeAtEverySize) {
  // The sizes cover the empty file, a single byte, one byte either side of 65536, and a length
  // more than three times that.
  const auto folder = platform.root() / "reads";
  std::filesystem::create_directories(folder);
  for (const std::size_t size : {0, 1, 3308, 65535, 65536, 65537, 200000}) {
    std::string bytes(size, '\0');
    // The pattern steps by 7 and starts from the size, so it repeats only every 256 bytes: for
    // size 65537 the first bytes are 1, 8, 15. A block put in the wrong place by less than that
    // changes the content, and a lost block shows in the length.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
    const auto file = folder / std::to_string(size);
    writeFile(file, bytes);
    Error error;
    const auto read = fileSystem().readFile(file, &error);
    ASSERT_TRUE(read) << size << ": " << error.description;
    EXPECT_EQ(*read, bytes) << size;
  }
  // A file whose size says nothing of its content, as in /proc, reads to its end.
  const auto status = fileSystem().readFile("/proc/self/status", nullptr);
  ASSERT_TRUE(status);
  // The leading newline ties the match to the start of a line; without it "PPid:" or "TracerPid:"
  // would satisfy the search.
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
  Error error;
  // A folder must fail with a description, not read as an empty file.
  EXPECT_FALSE(fileSystem().readFile(folder, &error));
  EXPECT_FALSE(error.description.empty());
}

// Files read together from one folder come back as each would alone, in
// order; names that would lead out of the folder are refused.
TEST_F(FileManagementTest, FilesOfOneFolderReadAsEachAlone) {
  const auto folder = platform.root() / "together";
  std::filesystem::create_directories(folder / "3");
  // Folder 3 has no record at all and folder 4 has a folder of that name, which gives two
  // different ways for a well-formed name to fail.
  std::filesystem::create_directories(folder / "4" / "record");
  writeFile(folder / "1" / "record", "one");
  writeFile(folder / "2" / "record", "");
  // This file really exists one level above the reader's folder, so "../secret" can fail only
  // because the name is refused, not because nothing is there.
  writeFile(platform.root() / "secret", "not for the reader");
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: fails as readFile does
    bool einval = false;                 // fails with EINVAL instead
  };
  // An empty string is content, as for the empty file in 2, while nullopt is failure. Some refused
  // names, such as "1//record" and "./1/record", would lead to a file inside the folder: a name
  // must be relative and in plain form, with no empty, "." or ".." part and no slash at the end.
  const std::vector<Case> cases = {
      {"1/record", "one"},
      {"2/record", ""},
      {"3/record", std::nullopt},
      {"4/record", {}},
      {"../secret", {}, true},
      {"/etc/hostname", {}, true},
      {"", {}, true},
      {"1//record", {}, true},
      {"./1/record", {}, true},
      {"1/record/..", {}, true},
      {"1/record/", {}, true},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  std::size_t next = 0;
  fileSystem().readFilesIn(
      folder, names, [&](std::size_t i, std::optional<std::string> content, const Error& error) {
        // The index must match the count of callbacks so far, which checks order and catches
        // repeats. A failed ASSERT inside the lambda leaves only this callback, not the test.
        ASSERT_EQ(i, next++);
        const Case& c = cases[i];
        EXPECT_EQ(content, c.content) << c.name;
        if (c.einval) {
          EXPECT_EQ(error.domain, kPosixErrorDomain) << c.name;
          EXPECT_EQ(error.code, EINVAL) << c.name;
        } else if (!c.content) {
          // The whole Error is compared with that of a single read of the same path, so reading
          // together may not change the domain, code or description.
          Error alone;
          EXPECT_FALSE(fileSystem().readFile(folder / c.name, &alone));
          EXPECT_EQ(error, alone) << c.name;
        }
      });
  // Without this count, a reader that stopped early or never called back would pass.
  EXPECT_EQ(next, cases.size());

  // Without the folder, every file fails as it would alone.
  next = 0;
  fileSystem().readFilesIn(
      platform.root() / "missing", {"1/record", "2/record"},
      [&](std::size_t i, std::optional<std::string> content, const Error& error) {
        ++next;
        EXPECT_FALSE(content);
        EXPECT_EQ(error.code, kFileNoSuchFileError) << i;
      });
  EXPECT_EQ(next, 2u);
}

// The walk takes most entries' kinds from the folder listing itself; links
// are followed as a stat follows them, and one that leads nowhere is
// reported, not skipped.
TEST_F(FileManagementTest, WalkingATreeFollowsLinksAndReportsBrokenOnes) {
  namespace fs = std::filesystem;
  const auto root = platform.root() / "walk";
  writeFile(root / "file", "f");
  writeFile(root / "folder" / "inner", "i");
  fs::create_directory_symlink(root / "folder", root / "folder-link");
  fs::create_symlink(root / "file", root / "file-link");
  fs::create_symlink(root / "nowhere", root / "broken-link");
  writeFile(root / ".hidden", "h");
  // Keyed by path, so the order in which the walk meets entries does not matter.
  std::map<std::string, bool> seen;
  std::vector<std::string> failed;
  EXPECT_TRUE(fileSystem().enumerate(
      root,
      [&](const platform::DirectoryEntry& entry) {
        seen[entry.path.lexically_relative(root).string()] = entry.isDirectory;
      },
      [&](const Error&, const fs::path& path) {
        // With true as the handler's answer, the walk still reports the other entries and
        // enumerate itself answers true despite the broken link.
        failed.push_back(path.lexically_relative(root).string());
        return true;
      }));
  // A link to a folder counts as a folder and is descended, so "inner" appears under both paths.
  // ".hidden" is in neither this map nor the failures: hidden entries are passed over without an
  // error.
  const std::map<std::string, bool> expected{{"file", false},
                                             {"folder", true},
                                             {"folder/inner", false},
                                             {"folder-link", true},
                                             {"folder-link/inner", false},
                                             {"file-link", false}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(failed, std::vector<std::string>{"broken-link"});
}

TEST_F(FileManagementTest, ResolvingAnExistingDirectoryCreatesNothing) {
  std::filesystem::create_directories(platform.dataDirectory());
  // Filled beforehand with values no real failure would give, so that the check below shows
  // success leaves the caller's Error alone.
  Error error{"untouched", 99, ""};
  auto resolved = VNTFileManagement::rootStorageDirectory(false, &error);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, platform.dataDirectory());
  EXPECT_EQ(error.domain, "untouched");
  EXPECT_TRUE(std::filesystem::is_empty(platform.dataDirectory()));
}

TEST_F(FileManagementTest, ResolvingAMissingDirectoryWithoutCreateAnswers260) {
  Error error;
  EXPECT_FALSE(VNTFileManagement::rootStorageDirectoryForEditionID(42, false, &error));
  EXPECT_EQ(error.domain, kCocoaErrorDomain);
  EXPECT_EQ(error.code, kFileNoSuchFileError);
  // The failed lookup must not leave even this folder behind in the library.
  EXPECT_FALSE(std::filesystem::exists(platform.library() / "NoCloud"));
}

TEST_F(FileManagementTest, CreatingTheDataDirectoryMarksItExcludedFromBackup) {
  Error error;
  auto resolved = VNTFileManagement::rootStorageDirectory(true, &error);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(std::filesystem::is_directory(platform.dataDirectory()));
  EXPECT_EQ(platform.log().count("Creating directory '" +
                                 fileURLString(platform.dataDirectory(), true) + "'."),
            1);
  // Only where the file system holds user attributes can the mark be seen.
  if (fileSystem().setExcludedFromBackup(platform.root(), nullptr) &&
      fileSystem().isExcludedFromBackup(platform.root())) {
    // The probe marked only the root, so the mark seen here has to come from
    // rootStorageDirectory(true).
    EXPECT_TRUE(fileSystem().isExcludedFromBackup(platform.dataDirectory()));
  }
}

TEST_F(FileManagementTest, EditionDirectoriesAreNeverMarked) {
  // Creating the edition's folder also creates the data directory above it. Neither is marked on
  // this route, unlike when rootStorageDirectory(true) makes the data directory itself.
  auto edition = VNTFileManagement::rootStorageDirectoryForEditionID(7, true, nullptr);
  ASSERT_TRUE(edition);
  EXPECT_FALSE(fileSystem().isExcludedFromBackup(*edition));
  EXPECT_FALSE(fileSystem().isExcludedFromBackup(platform.dataDirectory()));
}

TEST_F(FileManagementTest, CopyingCoreFilesMarksNoFolder) {
  // Without user attributes isExcludedFromBackup could not answer true, and the checks below would
  // pass while proving nothing; hence the skip.
  if (!fileSystem().setExcludedFromBackup(platform.root(), nullptr) ||
      !fileSystem().isExcludedFromBackup(platform.root()))
    GTEST_SKIP() << "this file system holds no user attributes";
  // A package folder named like the data directory, beside the usual files.
  platform.writePackageFile("www/VantrelDataDir/inner.js", "x");
  // The first launch: the data directory is made plainly, then filled.
  ASSERT_TRUE(VNTFileManagement::createDataDirectory());
  ASSERT_TRUE(VNTFileManagement::copyAcrossCoreFiles());
  EXPECT_TRUE(std::filesystem::exists(platform.dataDirectory() / "VantrelDataDir" / "inner.js"));
  EXPECT_FALSE(fileSystem().isExcludedFromBackup(platform.dataDirectory()));
  EXPECT_FALSE(fileSystem().isExcludedFromBackup(platform.dataDirectory() / "VantrelDataDir"));
}

TEST_F(FileManagementTest, EditionFoldersAreNamedByDecimalID) {
  // The name is the plain decimal number: the sign is kept, nothing is padded, and the largest
  // 64-bit ID must not be cut short.
  const std::vector<std::pair<EditionID, std::string>> cases = {
      {0, "0"}, {-5, "-5"}, {7, "7"}, {INT64_MAX, "9223372036854775807"}};
  for (const auto& [id, name] : cases) {
    const auto root = VNTFileManagement::rootStorageDirectoryForEditionID(id, true, nullptr);
    ASSERT_TRUE(root) << id;
    EXPECT_EQ(*root, platform.dataDirectory() / name);
    // These two calls pass false for create, so they depend on the root call above having made the
    // folder. Metadata and content share the edition's root; only the cover image has a subfolder.
    EXPECT_EQ(VNTFileManagement::metadataStorageDirectoryForEditionID(id, false, nullptr), root);
    EXPECT_EQ(VNTFileManagement::contentStorageDirectoryForEditionID(id, false, nullptr), root);
  }
  EXPECT_EQ(VNTFileManagement::coverImageStorageDirectoryForEditionID(7, true, nullptr),
            platform.dataDirectory() / "7" / "Cover_image");
}

TEST_F(FileManagementTest, CopyingCoreFilesReplacesAndKeeps) {
  // The hidden entries cover a file at the top, a folder at the top and a folder further down,
  // since the copy must skip them at every depth.
  platform.writePackageFile("www/js/app.js", "v1");
  platform.writePackageFile("www/.hidden", "secret");
  platform.writePackageFile("www/.git/config", "x");
  platform.writePackageFile("www/css/.cache/skip.css", "x");
  ASSERT_TRUE(VNTFileManagement::createDataDirectory());
  // A file the package does not have; both copies must leave it as it is.
  writeFile(platform.dataDirectory() / "installed_edition_IDs", "registry");
  ASSERT_TRUE(VNTFileManagement::copyAcrossCoreFiles());
  EXPECT_EQ(readFile(platform.dataDirectory() / "js" / "app.js"), "v1");
  EXPECT_TRUE(std::filesystem::exists(platform.dataDirectory() / "maintenance.html"));
  EXPECT_FALSE(std::filesystem::exists(platform.dataDirectory() / ".hidden"));
  EXPECT_FALSE(std::filesystem::exists(platform.dataDirectory() / ".git"));
  EXPECT_FALSE(std::filesystem::exists(platform.dataDirectory() / "css" / ".cache"));

  // A second run replaces what the package has and keeps what it no longer has.
  platform.writePackageFile("www/js/app.js", "v2");
  std::filesystem::remove(platform.package() / "www" / "maintenance.html");
  ASSERT_TRUE(VNTFileManagement::copyAcrossCoreFiles());
  EXPECT_EQ(readFile(platform.dataDirectory() / "js" / "app.js"), "v2");
  EXPECT_TRUE(std::filesystem::exists(platform.dataDirectory() / "maintenance.html"));
  EXPECT_EQ(readFile(platform.dataDirectory() / "installed_edition_IDs"), "registry");
}

TEST_F(FileManagementTest, CopyingReportsAFolderThatCannotBeCreated) {
  platform.writePackageFile("www/js/app.js", "v1");
  ASSERT_TRUE(VNTFileManagement::createDataDirectory());
  // A file where the folder must go.
  writeFile(platform.dataDirectory() / "js", "in the way");
  // One folder that cannot be made turns the whole result false, yet the copy goes on:
  // maintenance.html still arrives.
  EXPECT_FALSE(VNTFileManagement::copyAcrossCoreFiles());
  EXPECT_EQ(platform.log().count("Failed to create local edition storage directory: ", true), 1);
  EXPECT_TRUE(std::filesystem::exists(platform.dataDirectory() / "maintenance.html"));
}

// A held folder takes copies by name: each replaces its entry whole with the
// usual mode and leaves no temporary file, and once open the folder is where
// the copies land, whatever becomes of its path. Under the library a folder
// that is a link, or is reached through one, is refused.
TEST_F(FileManagementTest, CopiesIntoAnOpenFolderStayWhereTheFolderWas) {
  namespace fs = std::filesystem;
  const auto source = platform.root() / "source";
  writeFile(source / "a.js", "new a");
  writeFile(source / "empty", "");
  fs::create_directories(source / "folder");
  const auto folderPath = platform.dataDirectory() / "js";
  // Longer than its replacement, so that a copy which overwrote without truncating would leave a
  // visible tail.
  writeFile(folderPath / "a.js", "old a, longer than the new one");

  Error error;
  auto folder = fileSystem().openFolder(folderPath, &error);
  ASSERT_TRUE(folder) << error.description;
  for (const auto* name : {"a.js", "empty"}) {
    ASSERT_TRUE(folder->copyFileIn(source / name, name, platform::Durability::Deferred, &error))
        << name << ": " << error.description;
    EXPECT_EQ(readFile(folderPath / name), readFile(source / name)) << name;
    // Owner read and write, others read only, which is 0644. The mask drops special bits such as
    // setuid before comparing.
    EXPECT_EQ(fs::status(folderPath / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read)
        << name;
  }
  ASSERT_TRUE(
      folder->copyFileIn(source / "a.js", "durable.js", platform::Durability::Durable, &error));

  struct Refusal {
    fs::path from;
    std::string name;
    // Compared with the Error's code alone; the row for the missing source holds
    // kFileNoSuchFileError, which is not an errno.
    int errnoValue;
  };
  // The name must be a single plain component, so that a copy cannot leave the open folder. The
  // last two rows have good names and fail because of their source.
  const Refusal refusals[] = {
      {source / "a.js", "", EINVAL},    {source / "a.js", ".", EINVAL},
      {source / "a.js", "..", EINVAL},  {source / "a.js", "x/a.js", EINVAL},
      {source / "folder", "f", EISDIR}, {source / "missing", "m", kFileNoSuchFileError},
  };
  for (const auto& r : refusals) {
    Error failure;
    EXPECT_FALSE(folder->copyFileIn(r.from, r.name, platform::Durability::Deferred, &failure))
        << r.name;
    EXPECT_EQ(failure.code, r.errnoValue) << r.name << ": " << failure.description;
  }
  // A copy cut short by a full disk leaves the old entry as it was and no
  // new entry, whether written in place or through a temporary file.
  writeFile(source / "large", std::string(64 * 1024, 'x'));
  for (const auto durability : {platform::Durability::Deferred, platform::Durability::Durable}) {
    // The source is 64 KiB and the limit 16 KiB, so writing stops partway with EFBIG, which plays
    // the part of the full disk. Exit code 0 means both copies failed and the second gave EFBIG, 1
    // that a copy claimed success, 2 that the code was another.
    const auto result = testing::runWithFileSizeLimit(16 * 1024, [&] {
      Error failure;
      const bool copiedNew = folder->copyFileIn(source / "large", "new.bin", durability, &failure);
      const bool copiedOver = folder->copyFileIn(source / "large", "a.js", durability, &failure);
      return copiedNew || copiedOver ? 1 : failure.code == EFBIG ? 0 : 2;
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(fs::exists(folderPath / "new.bin"));
    EXPECT_EQ(readFile(folderPath / "a.js"), "new a");
  }

  // The iterator gives names in no fixed order, hence the sort, and includes hidden ones, so a
  // temporary file with a leading dot would show up too.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folderPath))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.js", "durable.js", "empty"})) << "no leftovers";

  // The path swapped for a link after opening: copies still land in the
  // folder that was opened, never where the link leads.
  const auto elsewhere = platform.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // The rename takes the opened folder along with it; the handle refers to the folder, not to its
  // old path, so "late.js" must turn up in "js-moved".
  fs::rename(folderPath, platform.dataDirectory() / "js-moved");
  fs::create_directory_symlink(elsewhere, folderPath);
  ASSERT_TRUE(
      folder->copyFileIn(source / "a.js", "late.js", platform::Durability::Deferred, &error));
  EXPECT_TRUE(fs::exists(platform.dataDirectory() / "js-moved" / "late.js"));
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Now the path is a link: opening it, or a folder through it, is refused.
  for (const auto& path : {folderPath, folderPath / "inner"}) {
    // "inner" does not exist where the link leads, yet the code must be ELOOP and not a missing
    // file: the link is refused before what lies behind it matters.
    Error refused;
    EXPECT_FALSE(fileSystem().openFolder(path, &refused)) << path;
    EXPECT_EQ(refused.code, ELOOP) << path << ": " << refused.description;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(FileManagementTest, WritingDataIsWholeAndChecked) {
  const auto folder = platform.root() / "out";
  std::filesystem::create_directories(folder);
  Error error;
  EXPECT_FALSE(VNTFileManagement::writeData(std::nullopt, folder, "a", &error));
  // The expected value borrows the actual description, so this compares the domain and code only.
  EXPECT_EQ(error, (Error{kFileManagementErrorDomain, 3, error.description}));
  // A name must be one component inside the folder. From "out", "../escape" would land in the
  // platform's root, which is where the check below looks.
  for (const std::string bad : {"", ".", "..", "../escape", "a/b"}) {
    Error badName;
    EXPECT_FALSE(VNTFileManagement::writeData("x", folder, bad, &badName)) << bad;
    EXPECT_EQ(badName.code, 4) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(platform.root() / "escape"));

  ASSERT_TRUE(VNTFileManagement::writeData("first", folder, "file", &error));
  ASSERT_TRUE(VNTFileManagement::writeData("second", folder, "file", &error));
  EXPECT_EQ(readFile(folder / "file"), "second");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

  Error missing;
  // A missing folder is an error and is not created on the way; the same description must also
  // reach the log, once.
  EXPECT_FALSE(VNTFileManagement::writeData("x", folder / "nope", "file", &missing));
  EXPECT_EQ(missing.code, kFileNoSuchFileError);
  EXPECT_EQ(platform.log().count(missing.description), 1);
}

TEST_F(FileManagementTest, ListingSkipsHiddenEntriesAndReportsMissingFolders) {
  const auto folder = platform.root() / "list";
  writeFile(folder / "page_000.html", "");
  writeFile(folder / ".DS_Store", "");
  std::filesystem::create_directories(folder / "img");
  Error error;
  const auto contents = VNTFileManagement::contentsOfDirectoryAtURL(folder, &error);
  EXPECT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents.at("page_000.html"), folder / "page_000.html");
  EXPECT_TRUE(contents.count("img"));
  // An empty result alone could also mean an empty folder; the Error tells the two apart.
  EXPECT_TRUE(VNTFileManagement::contentsOfDirectoryAtURL(folder / "gone", &error).empty());
  EXPECT_EQ(error.code, kFileNoSuchFileError);
}

TEST_F(FileManagementTest, ClearingAnEditionKeepsCoverImageAndHiddenEntries) {
  const auto edition = platform.dataDirectory() / "42";
  writeFile(edition / "Cover_image" / "cover.jpg", "jpg");
  writeFile(edition / "page_000.html", "");
  writeFile(edition / "edition_metadata", "");
  writeFile(edition / "img" / "a.png", "");
  writeFile(edition / ".keep", "");
  Error error;
  // True spares the cover image folder, and hidden entries stay as well, so the edition's folder
  // itself remains.
  ASSERT_TRUE(VNTFileManagement::removeContentsOfDirectoryAtURL(edition, true, &error));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(edition))
    left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".keep", "Cover_image"}));
  EXPECT_TRUE(std::filesystem::exists(edition / "Cover_image" / "cover.jpg"));

  EXPECT_FALSE(VNTFileManagement::removeContentsOfDirectoryAtURL(edition / "nope", true, &error));
  // With false the edition's folder goes too, taking along the cover image and the ".keep" that
  // the first call left.
  ASSERT_TRUE(VNTFileManagement::removeContentsOfDirectoryAtURL(edition, false, &error));
  EXPECT_FALSE(std::filesystem::exists(edition));
}

TEST_F(FileManagementTest, RemovingAnEmptyFolderRemovesNothingElse) {
  namespace fs = std::filesystem;
  const auto data = platform.dataDirectory();
  testing::TempDir outside;
  fs::create_directories(outside.path() / "empty");
  fs::create_directories(data / "empty");
  writeFile(data / "full" / "cover.jpg", "jpg");
  writeFile(data / "hidden" / ".partial", "");
  writeFile(data / "file", "");
  fs::create_directory_symlink(outside.path() / "empty", data / "link");
  fs::create_directory_symlink(outside.path(), data / "through");
  struct Case {
    const char* name;
    fs::path folder;
    std::optional<int> errnoValue;  // none: removed
    fs::path stays;                 // still there afterwards
  };
  // The two links fail differently: a link as the last part of the path is itself not a directory,
  // ENOTDIR, while a link earlier in the path is refused with ELOOP.
  const std::vector<Case> cases = {
      {"empty folder", data / "empty", std::nullopt, data},
      {"folder with a file", data / "full", ENOTEMPTY, data / "full" / "cover.jpg"},
      {"folder with a hidden file", data / "hidden", ENOTEMPTY, data / "hidden" / ".partial"},
      {"a file", data / "file", ENOTDIR, data / "file"},
      {"a link to an empty folder", data / "link", ENOTDIR, outside.path() / "empty"},
      {"reached through a link", data / "through" / "empty", ELOOP, outside.path() / "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    // An empty errnoValue stands for success, so its negation is the expected return value.
    EXPECT_EQ(fileSystem().removeEmptyDirectory(c.folder, &error), !c.errnoValue);
    if (c.errnoValue) {
      EXPECT_EQ(error.domain, kPosixErrorDomain);
      EXPECT_EQ(error.code, *c.errnoValue);
    } else {
      // symlink_status looks at the entry itself; exists on the bare path would follow a link and
      // could call a dangling one gone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.folder)));
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.stays)));
  }
  // The row for this link watched only its target, so the link itself is checked here.
  EXPECT_TRUE(fs::is_symlink(data / "link"));
  Error missing;
  EXPECT_FALSE(fileSystem().removeEmptyDirectory(data / "gone", &missing));
  EXPECT_EQ(missing.code, kFileNoSuchFileError);
}

TEST_F(FileManagementTest, DownloadTargetReplacesAnEarlierFile) {
  EXPECT_FALSE(VNTFileManagement::createZipFileWithEditionID(5));  // no data directory yet

  ASSERT_TRUE(VNTFileManagement::createDataDirectory());
  // Cleared so that the count below covers the next call alone.
  platform.log().clear();
  const auto fresh = VNTFileManagement::createZipFileWithEditionID(5);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, platform.dataDirectory() / "zipDownloads" / "5.zip");
  // The call answers only where the download should go and leaves no file there. It tries to
  // delete an earlier one even when there is none, which accounts for the single log line.
  EXPECT_FALSE(std::filesystem::exists(*fresh));
  EXPECT_EQ(platform.log().count("Could not delete file -:", true), 1);

  writeFile(*fresh, "old package");
  platform.log().clear();
  // This time there is a file to delete, so the same path comes back and no failure is logged.
  EXPECT_EQ(VNTFileManagement::createZipFileWithEditionID(5), fresh);
  EXPECT_FALSE(std::filesystem::exists(*fresh));
  EXPECT_EQ(platform.log().count("Could not delete file -:", true), 0);
}

TEST_F(FileManagementTest, AFolderSwapThatCannotBeMadeDurableIsUndone) {
  // The swap itself needs no descriptor; making it durable opens the folder.
  testing::TempDir dir;
  writeFile(dir / "edition/page_000.html", "old");
  writeFile(dir / "staging/page_000.html", "new");
  const auto result = testing::runWithNoFreeDescriptor([&] {
    Error error;
    // Code 1 stands for a move that claimed success, so the 0 expected below is the wanted
    // failure.
    return fileSystem().moveItem(dir / "staging", dir / "edition", &error) ? 1 : 0;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0) << "the move reported success";
  // Both folders are checked, since a swap left in place would show "new" here and "old" in
  // staging.
  EXPECT_EQ(readFile(dir / "edition/page_000.html"), "old");
  EXPECT_EQ(readFile(dir / "staging/page_000.html"), "new");
}

TEST(FileURLTest, RoundTripsPathsWithSpecialCharacters) {
  // The "ü" becomes its two UTF-8 bytes, %C3%BC. "#", "?" and "%" have a meaning of their own in a
  // URL and must be escaped for the path to come back whole, while the slashes stay as separators.
  const std::filesystem::path path = "/tmp/a b/ü#?%/page_000.html";
  const std::string url = fileURLString(path, false);
  EXPECT_EQ(url, "file:///tmp/a%20b/%C3%BC%23%3F%25/page_000.html");
  EXPECT_EQ(pathFromFileURL(url), path);
  // The flag asks for the slash at the end that marks a directory.
  EXPECT_EQ(fileURLString("/data/dir", true), "file:///data/dir/");
  EXPECT_FALSE(pathFromFileURL("http://example.com/a"));
  // The scheme is right but the path is not absolute, so there is no path to answer.
  EXPECT_FALSE(pathFromFileURL("file:relative"));
}

}  // namespace
}  // namespace vantrel
