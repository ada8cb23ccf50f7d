/*
 * Checks the libarchive unzipper against real archives: what ends up on disk, what must stay off
 * it, and how a failure is described. A test gives its archives as lists of entries; makeZips
 * passes them as JSON to a Python script that writes the files, and unzip unpacks one into
 * destination_ and leaves any failure in error_. Archives and destination normally sit side by
 * side in one temporary folder, so listing that folder shows a file that escaped. Tests that need
 * a damaged archive edit the bytes of a finished one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/network/LibarchiveUnzipper.h"
#include "support/PackageSigning.h"
#include "support/TempDir.h"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::readFile;
using vantrel::testing::TempDir;
using vantrel::testing::writeFile;

// A symbolic link in Unix mode bits: file type 012 above, permissions 0777 below. An entry with
// this mode carries the link's target as its data.
constexpr unsigned kSymlink = 0120777;

struct Entry {
  std::string name;
  // May hold any bytes, as it travels to the script in hex. The name goes as JSON text and so has
  // to be valid UTF-8, or dump() throws.
  std::string data;
  unsigned mode = 0;  // Unix mode with its file type; 0 for a plain file or folder
  // False stores the data as it is, so its bytes can be found and changed in the finished archive.
  bool deflate = true;
};

// Writes archives with Python's zipfile, an implementation independent of
// the one under test, including the entries a hostile archive would carry.
constexpr const char* kMakeZips = R"(
import json, struct, sys, zipfile

def make(out, entries, zip64):
    with zipfile.ZipFile(out, 'w') as archive:
        for entry in entries:
            info = zipfile.ZipInfo(entry['name'], date_time=(2020, 1, 2, 3, 4, 6))
            info.compress_type = zipfile.ZIP_DEFLATED if entry['deflate'] else zipfile.ZIP_STORED
            mode = entry['mode'] or (0o40755 if entry['name'].endswith('/') else 0o100644)
            info.create_system = 3
            info.external_attr = mode << 16 | (0x10 if mode >> 12 == 0o4 else 0)
            data = bytes.fromhex(entry['hex'])
            if info.is_dir():
                archive.writestr(info, data)
            else:
                with archive.open(info, 'w', force_zip64=zip64) as f:
                    f.write(data)
    if zip64:
        # Rewrites the end of the archive the way archivers do past 65535
        # entries or 4 GiB: a zip64 end record, its locator, saturated fields.
        data = open(out, 'rb').read()
        at = data.rfind(b'PK\x05\x06')
        _, _, _, _, count, size, offset, _ = struct.unpack('<IHHHHIIH', data[at:at + 22])
        end64 = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, size, offset)
        locator = struct.pack('<IIQI', 0x07064b50, 0, at, 1)
        end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
        open(out, 'wb').write(data[:at] + end64 + locator + end)

for archive in json.load(open(sys.argv[1])):
    make(archive['file'], archive['entries'], archive['zip64'])
)";

// A given seed yields the same bytes each time, as the standard fixes mt19937's sequence, so a
// test can rebuild the expected content instead of keeping it. Random bytes also hardly shrink
// under deflate, which keeps an archive about as large as its data.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Every path under `root` outside `skipped`, to prove that nothing appeared
// beside the destination.
std::set<std::string> listing(const fs::path& root, const fs::path& skipped) {
  std::set<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Leaves out the skipped folder itself, and the call below keeps the iterator from entering
    // it. An empty skipped path equals no entry, so then everything is listed.
    if (it->path() == skipped) {
      it.disable_recursion_pending();
      continue;
    }
    paths.insert(fs::relative(it->path(), root).string());
  }
  return paths;
}

class UnzipTest : public ::testing::Test {
 protected:
  struct Archive {
    fs::path file;
    std::vector<Entry> entries;
    bool zip64 = false;
  };

  // Writes all of a test's archives in one run of Python, which is slow to
  // start. The script stays out of root_, where everything else lives.
  void makeZips(const std::vector<Archive>& archives) {
    nlohmann::json spec = nlohmann::json::array();
    for (const Archive& archive : archives) {
      nlohmann::json entries = nlohmann::json::array();
      for (const Entry& entry : archive.entries) {
        entries.push_back({{"name", entry.name},
                           {"hex", testing::hexOf(entry.data)},
                           {"mode", entry.mode},
                           {"deflate", entry.deflate}});
      }
      spec.push_back(
          {{"file", archive.file.string()}, {"entries", entries}, {"zip64", archive.zip64}});
    }
    writeFile(scratch_ / "make_zips.py", kMakeZips);
    writeFile(scratch_ / "spec.json", spec.dump());
    const std::string command = "python3 '" + (scratch_ / "make_zips.py").string() + "' '" +
                                (scratch_ / "spec.json").string() + "'";
    // ASSERT leaves only this helper; the test that called it goes on, already marked as failed.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  fs::path makeZip(const std::vector<Entry>& entries, bool zip64 = false) {
    makeZips({{root_ / "package.zip", entries, zip64}});
    return root_ / "package.zip";
  }

  // Does not clear error_, so a test that loops over failing cases resets it to keep one case's
  // error from passing for the next one's.
  bool unzip(const fs::path& zip) { return LibarchiveUnzipper().unzip(zip, destination_, &error_); }

  TempDir scratch_;
  TempDir root_;
  // Not created here, as several tests check that the unzipper does it. Has to stay below root_,
  // since members are initialised in order of declaration.
  fs::path destination_ = root_ / "out";
  Error error_;
};

TEST_F(UnzipTest, UnpacksNestedFoldersAndBinaryFilesIntoANewDestination) {
  const std::string picture = randomBytes(300 * 1024, 1);
  const std::string page = "<html>" + std::string(50000, 'x') + "</html>";
  // The img folders and the accented one have no entries of their own, so they have to be made on
  // the way to their files. The picture goes in both stored and deflated, so each way of reading
  // data is checked with 307200 bytes that hardly compress.
  const fs::path zip = makeZip({
      {"index.html", page},
      {"css/", ""},
      {"css/site.css", "body { margin: 0 }"},
      {"img/deep/er/picture.bin", picture, 0, false},
      {"img/deep/er/picture-deflated.bin", picture},
      {"empty.txt", ""},
      {"caf\xc3\xa9/na\xc3\xafve.txt", "unicode"},
  });
  destination_ = root_ / "not" / "yet" / "there";

  ASSERT_TRUE(unzip(zip)) << error_.description;

  EXPECT_EQ(readFile(destination_ / "index.html"), page);
  EXPECT_TRUE(fs::is_directory(destination_ / "css"));
  EXPECT_EQ(readFile(destination_ / "css/site.css"), "body { margin: 0 }");
  EXPECT_EQ(readFile(destination_ / "img/deep/er/picture.bin"), picture);
  EXPECT_EQ(readFile(destination_ / "img/deep/er/picture-deflated.bin"), picture);
  EXPECT_TRUE(fs::is_regular_file(destination_ / "empty.txt"));
  EXPECT_EQ(fs::file_size(destination_ / "empty.txt"), 0u);
  EXPECT_EQ(readFile(destination_ / "caf\xc3\xa9/na\xc3\xafve.txt"), "unicode");
}

TEST_F(UnzipTest, EmptyArchiveSucceedsAndCreatesTheDestination) {
  // With no entry to write, the destination exists afterwards only if the unzipper makes it for
  // its own sake.
  const fs::path zip = makeZip({});

  ASSERT_TRUE(unzip(zip)) << error_.description;

  EXPECT_TRUE(fs::is_directory(destination_));
  EXPECT_TRUE(fs::is_empty(destination_));
}

TEST_F(UnzipTest, ReplacesFilesOfTheSamePathAndKeepsOthers) {
  // One file to be replaced, one beside it and one outside that folder: the last two show that
  // unpacking merges into what is there.
  writeFile(destination_ / "www/index.html", "old page");
  writeFile(destination_ / "www/keep.js", "kept");
  writeFile(destination_ / "notes.txt", "kept too");
  const fs::path zip = makeZip({{"www/index.html", "new page"}, {"www/added.js", "added"}});

  ASSERT_TRUE(unzip(zip)) << error_.description;

  EXPECT_EQ(readFile(destination_ / "www/index.html"), "new page");
  EXPECT_EQ(readFile(destination_ / "www/added.js"), "added");
  EXPECT_EQ(readFile(destination_ / "www/keep.js"), "kept");
  EXPECT_EQ(readFile(destination_ / "notes.txt"), "kept too");
}

TEST_F(UnzipTest, PlacesNamesWithDotsAndDoubleSlashesWhereTheyResolve) {
  // The second name climbs out of a and lands at b.txt, and the third collapses to c/d.txt. A ..
  // is thus accepted as long as the whole path stays inside the destination.
  const fs::path zip = makeZip({{"./x.txt", "x"}, {"a/../b.txt", "b"}, {"c//d.txt", "d"}});

  ASSERT_TRUE(unzip(zip)) << error_.description;

  EXPECT_EQ(readFile(destination_ / "x.txt"), "x");
  EXPECT_EQ(readFile(destination_ / "b.txt"), "b");
  EXPECT_EQ(readFile(destination_ / "c/d.txt"), "d");
  EXPECT_EQ(listing(root_.path(), destination_), std::set<std::string>{"package.zip"});
}

TEST_F(UnzipTest, KeepsLinksThatStayInside) {
  // A target counts from the link's own folder: docs/start climbs from docs to the destination and
  // goes down into www, so it stays inside. The link named here points at the destination itself,
  // the outermost place that is still inside.
  const fs::path zip = makeZip({
      {"www/index.html", "page"},
      {"www/alias.html", "index.html", kSymlink},
      {"docs/start", "../www/index.html", kSymlink},
      {"site", "www", kSymlink},
      {"here", ".", kSymlink},
  });

  ASSERT_TRUE(unzip(zip)) << error_.description;

  EXPECT_EQ(fs::read_symlink(destination_ / "www/alias.html"), "index.html");
  EXPECT_EQ(fs::read_symlink(destination_ / "docs/start"), "../www/index.html");
  EXPECT_EQ(fs::read_symlink(destination_ / "site"), "www");
  EXPECT_EQ(readFile(destination_ / "docs/start"), "page");
  EXPECT_EQ(readFile(destination_ / "site/alias.html"), "page");
  EXPECT_EQ(readFile(destination_ / "here/www/index.html"), "page");
}

TEST_F(UnzipTest, UnpacksZip64Archives) {
  const std::string big = randomBytes(200 * 1024, 2);
  const fs::path zip = makeZip({{"a/big.bin", big}, {"b.txt", "small"}, {"c/", ""}}, true);
  // The signature 0x06064b50 is stored low byte first, which reads PK 06 06. Without this record
  // the test would prove nothing about zip64.
  ASSERT_NE(readFile(zip).find("PK\x06\x06"), std::string::npos) << "no zip64 end record";

  ASSERT_TRUE(unzip(zip)) << error_.description;

  EXPECT_EQ(readFile(destination_ / "a/big.bin"), big);
  EXPECT_EQ(readFile(destination_ / "b.txt"), "small");
  EXPECT_TRUE(fs::is_directory(destination_ / "c"));
}

TEST_F(UnzipTest, GivesSanePermissionsAndNeverSetuid) {
  // The resulting modes can depend on the process's mask, so it is fixed here for the whole run of
  // cases.
  const mode_t previousMask = umask(022);
  struct Case {
    std::string name;
    unsigned archived;
    fs::perms expected;
  };
  // Files lose their execute, setuid and setgid bits and stay readable and writable for the owner:
  // 0755 and 0444 both end as 0644. Folders keep full owner access, so 0555 becomes 0755, and
  // 01777 loses its sticky bit and the write bits the mask removes. What an archive withholds from
  // others stays withheld, as 0600 and 0700 show.
  const std::vector<Case> cases = {
      {"plain", 0100644, static_cast<fs::perms>(0644)},
      {"executable", 0100755, static_cast<fs::perms>(0644)},
      {"setuid", 0104755, static_cast<fs::perms>(0644)},
      {"setgid", 0102755, static_cast<fs::perms>(0644)},
      {"private", 0100600, static_cast<fs::perms>(0600)},
      {"readonly", 0100444, static_cast<fs::perms>(0644)},
      {"open", 0100777, static_cast<fs::perms>(0644)},
      {"private-folder/", 040700, static_cast<fs::perms>(0700)},
      {"readonly-folder/", 040555, static_cast<fs::perms>(0755)},
      {"open-folder/", 041777, static_cast<fs::perms>(0755)},
  };
  std::vector<Entry> entries;
  for (const Case& c : cases) entries.push_back({c.name, "", c.archived});

  const bool unzipped = unzip(makeZip(entries));
  // Put back before the first ASSERT, which could leave the test early and let the changed mask
  // leak into later tests.
  umask(previousMask);

  ASSERT_TRUE(unzipped) << error_.description;
  for (const Case& c : cases) {
    EXPECT_EQ(fs::status(destination_ / c.name).permissions(), c.expected) << c.name;
  }
}

TEST_F(UnzipTest, RefusesMissingDamagedAndTruncatedArchives) {
  struct Case {
    std::string label;
    std::function<fs::path()> makeArchive;
    long code;
  };
  // The first two cannot be opened as archive files; the other three open but hold no whole
  // archive. In the truncated one, a.bin's 8192 random bytes make up nearly all of the file, so
  // the cut at half falls within its data and the directory at the end is lost.
  const std::vector<Case> cases = {
      {"missing", [&] { return root_ / "missing.zip"; }, kZipErrorCannotOpen},
      {"folder",
       [&] {
         fs::create_directory(root_ / "folder.zip");
         return root_ / "folder.zip";
       },
       kZipErrorCannotOpen},
      {"random bytes",
       [&] {
         writeFile(root_ / "random.zip", randomBytes(4096, 3));
         return root_ / "random.zip";
       },
       kZipErrorCorrupt},
      {"text",
       [&] {
         writeFile(root_ / "text.zip", "just some text, not an archive\n");
         return root_ / "text.zip";
       },
       kZipErrorCorrupt},
      {"truncated",
       [&] {
         const fs::path zip = makeZip({{"a.bin", randomBytes(8192, 4)}, {"b.txt", "bee"}});
         fs::resize_file(zip, fs::file_size(zip) / 2);
         return zip;
       },
       kZipErrorCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path zip = c.makeArchive();
    error_ = {};

    EXPECT_FALSE(unzip(zip));

    EXPECT_EQ(error_.domain, kZipErrorDomain);
    EXPECT_EQ(error_.code, c.code);
    EXPECT_NE(error_.description.find(zip.string()), std::string::npos) << error_.description;
    // Refusal has to come before anything is created. The cases share destination_, so a folder
    // left by one would also fail those after it.
    EXPECT_FALSE(fs::exists(destination_));
  }
}

TEST_F(UnzipTest, RefusesAnEntryWhoseCrcDoesNotMatch) {
  const std::string marker = "the data whose byte gets flipped";
  // second.txt is stored, not deflated, so its text can be found in the archive. first.txt comes
  // before it and stays intact.
  const fs::path zip = makeZip({{"first.txt", "intact"}, {"second.txt", marker, 0, false}});
  std::string bytes = readFile(zip);
  const std::size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Turns the a at index 5 into A, 0x61 into 0x41. The length stays the same, so just the checksum
  // gives the change away.
  bytes[at + 5] ^= 0x20;
  writeFile(zip, bytes);

  EXPECT_FALSE(unzip(zip));

  EXPECT_EQ(error_.domain, kZipErrorDomain);
  EXPECT_EQ(error_.code, kZipErrorCorrupt);
  EXPECT_NE(error_.description.find("second.txt"), std::string::npos) << error_.description;
  // A file finished before the bad entry stays in place, while the bad one may not be left behind.
  EXPECT_EQ(readFile(destination_ / "first.txt"), "intact");
  EXPECT_FALSE(fs::exists(destination_ / "second.txt"));
}

// A large package is unpacked by two threads, each taking the entries whose
// names fall to it: the result must be the one unpacking in order gives,
// including the last of two entries of one name, and a damaged entry must be
// reported as itself, not as the other thread's stop.
TEST_F(UnzipTest, LargePackagesUnpackInPartsAsTheyWouldInOrder) {
  std::vector<Entry> entries{{"dup.txt", "first"}, {"folder/", ""}};
  // 80 files of 64 KiB give 5 MiB that hardly compress, above the 4 MiB checked below. i % 7
  // spreads them over part0 to part6, folders with no entry of their own.
  for (unsigned i = 0; i < 80; ++i)
    entries.push_back({"folder/part" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".bin",
                       randomBytes(64 * 1024, i)});
  entries.push_back({"dup.txt", "last"});
  const fs::path intact = root_ / "intact.zip";
  const std::string marker = "this entry's data gets a flipped byte";
  std::vector<Entry> damagedEntries = entries;
  // Index 60 falls after dup.txt, folder/ and files 0 to 57, so there is work on both sides of the
  // bad entry.
  damagedEntries.insert(damagedEntries.begin() + 60, {"damaged.txt", marker, 0, false});
  const fs::path damaged = root_ / "damaged.zip";
  makeZips({{intact, entries}, {damaged, damagedEntries}});
  std::string bytes = readFile(damaged);
  bytes[bytes.find(marker) + 3] ^= 0x20;
  writeFile(damaged, bytes);
  ASSERT_GT(fs::file_size(intact), 4u << 20);  // large enough to be shared

  // Returns the failure, or nothing on success. The callback writes to locals by reference, which
  // works only because the answer arrives before the call returns; answered catches a callback
  // that never came.
  const auto unpackInBackground = [&](const fs::path& zip, const fs::path& destination) {
    std::optional<Error> failure;
    bool answered = false;
    // Without a main queue the answer comes on this thread, at once.
    LibarchiveUnzipper().unzipInBackground(zip, destination,
                                           [&](const std::optional<Error>& result) {
                                             failure = result;
                                             answered = true;
                                           });
    EXPECT_TRUE(answered);
    return failure;
  };

  const auto failure = unpackInBackground(intact, destination_);
  ASSERT_FALSE(failure) << failure->description;
  EXPECT_EQ(readFile(destination_ / "dup.txt"), "last");
  for (unsigned i = 0; i < 80; ++i) {
    const fs::path file = destination_ / "folder" / ("part" + std::to_string(i % 7)) /
                          ("file" + std::to_string(i) + ".bin");
    EXPECT_EQ(readFile(file), randomBytes(64 * 1024, i)) << file;
  }
  // One dup.txt, one folder, seven part folders and 80 files make 89 paths, so a leftover
  // temporary file would show.
  EXPECT_EQ(listing(destination_, {}).size(), 1u + 1u + 7u + 80u);

  const auto damage = unpackInBackground(damaged, root_ / "damaged-out");
  ASSERT_TRUE(damage);
  EXPECT_EQ(damage->code, kZipErrorCorrupt) << damage->description;
  EXPECT_NE(damage->description.find("damaged.txt"), std::string::npos) << damage->description;
}

TEST_F(UnzipTest, RefusesEntriesThatEscapeOrAreSpecialAndWritesNothingOutside) {
  struct Case {
    std::string label;
    std::vector<Entry> entries;
    std::string culprit;  // the entry the error must name
  };
  // Lies beside the destination, in the folder that listing watches, and the climbing paths below
  // aim at it: a/../../evil.txt goes into a, back to the destination, then up to root_.
  const std::string outside = (root_ / "evil.txt").string();
  // The last four entries carry file types other than file, folder or link in their mode: 001 is a
  // fifo, 002 a character device, 006 a block device and 014 a socket.
  const std::vector<Case> cases = {
      {"absolute path", {{outside, "evil"}}, outside},
      {"climbing path", {{"../evil.txt", "evil"}}, "../evil.txt"},
      {"climbing after a folder", {{"a/../../evil.txt", "evil"}}, "a/../../evil.txt"},
      {"climbing deep", {{"a/b/../../../evil.txt", "evil"}}, "a/b/../../../evil.txt"},
      {"link climbing out", {{"link", "../evil.txt", kSymlink}}, "link"},
      {"nested link climbing out", {{"a/b/link", "../../../evil.txt", kSymlink}}, "a/b/link"},
      {"absolute link", {{"link", outside, kSymlink}}, "link"},
      // "here/.." reads as the destination but climbs from the link's
      // target, the destination, to its parent.
      {"link through a link", {{"here", ".", kSymlink}, {"up", "here/..", kSymlink}}, "up"},
      {"fifo", {{"ok.txt", "fine"}, {"pipe", "", 0010644}}, "pipe"},
      {"character device", {{"tty", "", 0020644}}, "tty"},
      {"block device", {{"disk", "", 0060644}}, "disk"},
      {"socket", {{"socket", "", 0140644}}, "socket"},
  };
  std::vector<Archive> archives;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    archives.push_back({root_ / ("case" + std::to_string(i) + ".zip"), cases[i].entries});
  }
  makeZips(archives);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // Clears what the previous case may have left, so the final check sees only this case's work.
    fs::remove_all(destination_);
    const fs::path& zip = archives[i].file;
    const std::set<std::string> before = listing(root_.path(), destination_);
    error_ = {};

    EXPECT_FALSE(unzip(zip));

    EXPECT_EQ(error_.domain, kZipErrorDomain);
    EXPECT_EQ(error_.code, kZipErrorUnsafeEntry);
    EXPECT_NE(error_.description.find(c.culprit), std::string::npos) << error_.description;
    EXPECT_EQ(listing(root_.path(), destination_), before);
    // symlink_status looks at the link itself; a plain exists would follow it to the absent
    // evil.txt and report nothing there. For the absolute name, the / operator drops destination_,
    // so this checks the outside path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination_ / c.culprit)));
  }
}

TEST_F(UnzipTest, NeverWritesThroughLinksAlreadyInTheDestination) {
  writeFile(root_ / "outside.txt", "untouched");
  fs::create_directories(root_ / "outside-folder");
  fs::create_directories(destination_);
  fs::create_symlink(root_ / "outside.txt", destination_ / "file-link");
  fs::create_symlink(root_ / "outside-folder", destination_ / "folder-link");

  makeZips({{root_ / "first.zip", {{"file-link", "replaced"}}},
            {root_ / "second.zip", {{"folder-link/evil.txt", "evil"}}}});

  // A file replaces a link of the same name rather than following it...
  ASSERT_TRUE(unzip(root_ / "first.zip")) << error_.description;
  EXPECT_FALSE(fs::is_symlink(destination_ / "file-link"));
  EXPECT_EQ(readFile(destination_ / "file-link"), "replaced");
  EXPECT_EQ(readFile(root_ / "outside.txt"), "untouched");

  // ...and a link on the way to an entry is not followed.
  EXPECT_FALSE(unzip(root_ / "second.zip"));
  EXPECT_EQ(error_.domain, kZipErrorDomain);
  EXPECT_NE(error_.description.find("folder-link/evil.txt"), std::string::npos)
      << error_.description;
  EXPECT_TRUE(fs::is_empty(root_ / "outside-folder"));
}

}  // namespace
}  // namespace vantrel::platform
