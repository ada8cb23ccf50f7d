// Downloads on a bad network and from a server that cannot be trusted
// blindly: a transfer cut short goes on from the bytes on disk (within one
// shell, and after the shell ended), and a package that is not the one the
// web service vouched for (its SHA-256, its Ed25519 signature) is never
// installed. Against a real package server on loopback that drops
// connections and answers ranges as each case says.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "downloads/ResumeNote.h"
#include "downloads/VNTDownloadManager.h"
#include "editions/VNTEditionManagement.h"
#include "platform/Base64.h"
#include "platform/Context.h"
#include "shell/MainViewController.h"
#include "support/BridgeHarness.h"
#include "support/PackageServer.h"
#include "support/PackageSigning.h"
#include "support/PlatformWrappers.h"
#include "support/TempDir.h"
#include "support/TestPlatform.h"
#include "support/ZipMaker.h"

namespace vantrel {
namespace {

using nlohmann::json;
using testing::BridgeHarness;
using testing::hexOf;
using testing::PackageServer;
using testing::sha256Of;
using testing::SigningKey;
using testing::TestPlatform;
using Package = PackageServer::Package;

// Gives `result` the success wrapper that the answers served in these tests share.
json envelope(json result) {
  return json{{"success", 1}, {"message", {{"code", 0}, {"text", ""}}}, {"result", result}};
}

// The id 42 is repeated in each download call and in the paths `42` and `42.zip` below, so it
// cannot be changed here alone.
json meta() {
  return json{{"edition_id", 42},
              {"edition_application_id", 7},
              {"application_name", "Guide"},
              {"edition_orientation", 1},
              {"edition_title", "Edition"}};
}

// A package of a few hundred kilobytes that deflate shrinks little, so that
// drops land well inside its body.
std::string package(const std::string& firstPage) {
  // A fixed non-zero seed gives the same noise on each run, and zero would stay zero under these
  // shifts and xors. Each byte is one of 64 letters, so it carries 6 bits of 8: the 600 KiB can
  // shrink to about 450 KiB at best. Two packages differ in their first page only.
  std::string noise(600 * 1024, '\0');
  std::uint32_t state = 2463534242u;
  for (char& c : noise) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[state & 63];
  }
  return testing::makeZip({{"page_000.html", firstPage}, {"images/noise.bin", noise}});
}

// One shell on a fresh library, its web service and package server being
// `server`; the download-edition answer carries `extra` besides the
// package's address.
struct Shell {
  // The device info goes to the platform before anything is launched, so a case that needs another
  // app setting has to pass it in here.
  explicit Shell(PackageServer& server, json extra = json::object(),
                 std::map<std::string, std::string> info = TestPlatform::defaultInfo())
      : platform(std::move(info)) {
    launch(server, std::move(extra));
  }
  void launch(PackageServer& server, json extra) {
    // The schema call points the shell at the loopback server, and both answers are in place
    // before a test calls download().
    VNTFileManagement::createDataDirectory();
    bridge.call("setApplicationSchema", json{"LOCAL", server.baseURL()});
    server.answer("get_available_editions",
                  envelope({{"edition_list", json::array({meta()})}}).dump());
    json result = {{"edition_url", server.packageURL()}};
    // Members of `extra` are laid over the address, so `{"sha256": ...}` ends up beside
    // `edition_url`, and an `edition_url` in `extra` would replace it.
    result.update(extra);
    server.answer("download_edition", envelope(result).dump());
  }

  // The second argument is the string "null", not a JSON null.
  json download() { return bridge.call("downloadEdition", json{42, "null"}).envelope; }
  json report() { return bridge.call("getDownloadInformation").envelope["downloads"]; }
  fs::path data() const { return platform.dataDirectory(); }
  // Asks the edition manager instead of looking at the disk, so a leftover directory alone does
  // not answer the question.
  bool installed() const {
    return VNTEditionManagement::sharedEditionManager()->editionForEditionID(42, false, nullptr) !=
           nullptr;
  }

  // Member order matters: the platform is built before the bridge and destroyed after it.
  TestPlatform platform;
  BridgeHarness bridge;
};

// Each case lists what the three GETs must ask for and what they get back. For a package of
// 450,000 bytes `third` is 150,000: the first GET sends bytes 0 to 149,999, the second asks for
// `bytes=150000-` and sends as many again, and the third asks for `bytes=300000-` and finishes.
// Together that is 450,000 bytes, the package once.
TEST(DownloadResumeTest, ADroppedTransferGoesOnFromTheBytesOnDisk) {
  const std::string first = package("first");
  const std::string second = package("second");
  const std::size_t third = first.size() / 3;
  const std::string date = "Wed, 21 Oct 2026 07:28:00 GMT";
  struct Case {
    const char* name;
    std::function<Package(int n)> serve;
    std::vector<std::string> ranges;  // asked for by each GET
    std::vector<std::string> ifRanges;
    std::vector<int> statuses;
    std::size_t bytes;  // package bytes sent in all
    std::string page;   // what the installed edition's first page says
  };
  // The first two GETs drop a third of the way into what they send.
  const auto dropping = [third](Package package, int n) {
    // `n` counts GETs from 1. The drop is measured in the body of that one answer, not in the
    // package, which is why a second continued GET ends at twice `third`.
    if (n <= 2) package.dropAfter = third;
    return package;
  };
  // The ranges are open-ended, so the last GET also brings the byte or two that the division by
  // three leaves over.
  const std::string r1 = "bytes=" + std::to_string(third) + "-";
  const std::string r2 = "bytes=" + std::to_string(2 * third) + "-";
  const std::vector<Case> cases = {
      {"with an ETag",
       [&](int n) {
         return dropping({first, "\"v1\""}, n);
       },
       {"", r1, r2},
       {"", "\"v1\"", "\"v1\""},
       {200, 206, 206},
       first.size(),
       "first"},
      {"with Last-Modified only",
       [&](int n) {
         // With an empty ETag the date takes its place in If-Range.
         return dropping({first, "", date}, n);
       },
       {"", r1, r2},
       {"", date, date},
       {200, 206, 206},
       first.size(),
       "first"},
      {"a weak ETag is no validator",
       [&](int n) {
         // If-Range needs a strong validator, so there is nothing to tie a range to. Both retries
         // ask for the whole package, and the two dropped thirds are sent for nothing.
         return dropping({first, "W/\"v1\""}, n);
       },
       {"", "", ""},
       {"", "", ""},
       {200, 200, 200},
       2 * third + first.size(),
       "first"},
      {"the server ignores ranges",
       [&](int n) {
         // The second GET asks for a range and gets a 200 with the whole package. The file then
         // starts over and drops at a third again, so the third GET repeats the same range and not
         // twice that offset.
         Package package{first, "\"v1\""};
         package.ranges = false;
         return dropping(package, n);
       },
       {"", r1, r1},
       {"", "\"v1\"", "\"v1\""},
       {200, 200, 200},
       2 * third + first.size(),
       "first"},
      {"the package changed between attempts",
       [&](int n) {
         // The If-Range with "v1" no longer matches, so the second GET answers 200 with the new
         // package and drops a third of the way in. The third GET must carry "v2", the validator
         // of the bytes now on disk. Sent in all: a third of the old package and the new one once.
         return dropping(n == 1 ? Package{first, "\"v1\""} : Package{second, "\"v2\""}, n);
       },
       {"", r1, "bytes=" + std::to_string(third) + "-"},
       {"", "\"v1\"", "\"v2\""},
       {200, 200, 206},
       third + second.size(),
       "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case keeps the counts in seen() and bytesSent() from running on into the
    // next.
    PackageServer server;
    server.serve(c.serve);
    // The digest the service gives is the installed package's, whichever
    // attempts its bytes came from.
    Shell shell(server, {{"sha256", hexOf(sha256Of(c.page == "first" ? first : second))}});
    EXPECT_EQ(shell.download(), (json{{"success", "TRUE"}}));
    const auto seen = server.seen();
    // Stops here on a wrong count, since the loop below indexes the expected lists by the GETs
    // seen.
    ASSERT_EQ(seen.size(), c.ranges.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].range, c.ranges[i]);
      EXPECT_EQ(seen[i].ifRange, c.ifRanges[i]);
      EXPECT_EQ(seen[i].status, c.statuses[i]);
    }
    EXPECT_EQ(server.bytesSent(), c.bytes);
    EXPECT_EQ(testing::readFile(shell.data() / "42" / "page_000.html"), c.page);
    // The size is the whole package's, a 206's shorter body aside.
    const std::size_t size = c.page == "first" ? first.size() : second.size();
    EXPECT_EQ(shell.report(), json::array({{{"edition_id", 42},
                                            {"download_status", "COMPLETE"},
                                            {"download_progress", size},
                                            {"download_size", size}}}));
    // The note describes a partial package, so it must not outlive the download that used it up.
    EXPECT_FALSE(fs::exists(shell.data() / "zipDownloads" / "42.zip.resume"));
  }
}

// The second GET asks for the bytes from the middle on, but its 206 names a part that begins at 0.
// Appending that body at the middle would spoil the file, so the attempt has to fail and the third
// GET asks for no range.
TEST(DownloadResumeTest, APartOtherThanTheOneAskedForFailsTheAttemptAndTheNextStartsAfresh) {
  const std::string zip = package("first");
  PackageServer server;
  server.serve([&](int n) {
    Package package{zip, "\"v1\""};
    if (n == 1) package.dropAfter = zip.size() / 2;
    if (n == 2)
      package.contentRange =
          "bytes 0-" + std::to_string(zip.size() - 1) + "/" + std::to_string(zip.size());
    return package;
  });
  Shell shell(server);
  EXPECT_EQ(shell.download(), (json{{"success", "TRUE"}}));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].status, 206);
  EXPECT_EQ(seen[2].range, "");
  EXPECT_EQ(testing::readFile(shell.data() / "42" / "page_000.html"), "first");
  // Bytes of the two failed attempts must not be added up: progress ends at the package's size.
  EXPECT_EQ(shell.report()[0]["download_progress"], zip.size());
}

// SIGKILL cannot be caught, so no destructor, exit handler or buffered write gets a chance to tidy
// up, as when the system kills the shell.
[[noreturn]] void die() {
  ::raise(SIGKILL);
  ::_exit(99);  // not reached
}

// A file that ends the process after its `after`th append.
class KillingFile final : public platform::AppendingFile {
 public:
  KillingFile(std::unique_ptr<platform::AppendingFile> real, int after)
      : real_(std::move(real)), left_(after) {}
  bool append(std::string_view bytes, Error* error) override {
    // The real append comes first, so the bytes of the fatal append are handed to the file before
    // the process ends.
    const bool appended = real_->append(bytes, error);
    if (--left_ == 0) die();
    return appended;
  }
  std::optional<std::uint64_t> length(Error* error) const override { return real_->length(error); }

 private:
  std::unique_ptr<platform::AppendingFile> real_;
  int left_;
};

// Only `42.zip` is given the fatal file. Its note has another file name and is written as usual,
// which the resuming half of the test relies on.
class KillingFileSystem final : public testing::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  std::unique_ptr<platform::AppendingFile> openForAppending(const fs::path& file, bool truncate,
                                                            Error* error) const override {
    auto opened = FileSystemWrapper::openForAppending(file, truncate, error);
    if (!opened || file.filename() != "42.zip") return opened;
    // Eight appends have to be fewer than the whole package takes; otherwise the child finishes
    // its download and the test stops at the exit check.
    return std::make_unique<KillingFile>(std::move(opened), 8);
  }
};

// Runs in three steps: a forked child downloads until its file kills it, this process launches a
// shell on the same data directory, and then a second download is made. With the note the part is
// kept and continued; without it the launch removes the part and the package comes whole.
TEST(DownloadResumeTest, AShellKilledMidTransferResumesAtTheNextDownload) {
  const std::string zip = package("first");
  for (const bool keepNote : {true, false}) {
    SCOPED_TRACE(keepNote ? "with its note" : "without its note");
    // Made before the child: the child's shell reaches this process's server.
    PackageServer server;
    server.serve([&](int) { return Package{zip, "\"v1\""}; });
    server.answer("get_available_editions",
                  envelope({{"edition_list", json::array({meta()})}}).dump());
    server.answer("download_edition", envelope({{"edition_url", server.packageURL()}}).dump());
    TestPlatform platform;
    // Closed across the fork; relaunch() brings it back here once the child is dead.
    platform.close();
    const auto child = testing::runInForkedChild([&] {
      // The wrapper goes in before the child's bridge exists, so the download it makes already
      // writes through it.
      platform.decorate([](PlatformServices& services) {
        services.files = std::make_shared<KillingFileSystem>(services.files);
      });
      BridgeHarness bridge;
      VNTFileManagement::createDataDirectory();
      bridge.call("setApplicationSchema", json{"LOCAL", server.baseURL()});
      const json answer = bridge.call("downloadEdition", json{42, "null"}).envelope;
      // Reached only if the kill did not happen. The child then exits with 3, and the check below
      // shows that code.
      std::fprintf(stderr, "not killed: %s\n", answer.dump().c_str());
      return 3;
    });
    ASSERT_FALSE(child.exited) << "exit code " << child.exitCode;

    const fs::path zips = platform.dataDirectory() / "zipDownloads";
    // The part must be neither empty nor whole, or there would be nothing to keep or nothing left
    // to ask for.
    const std::uintmax_t partial = fs::file_size(zips / "42.zip");
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, zip.size());
    if (!keepNote) fs::remove(zips / "42.zip.resume");

    // The next launch keeps a partial package that can go on, and only that.
    platform.relaunch();
    // Creating the view controller sets off the launch work, which is what clears out the partial
    // packages. The directory is looked at only after the context is no longer busy.
    MainViewController::create();
    ASSERT_TRUE(platform.platform().loop->runUntil([] { return !Context::current().isBusy(); },
                                                   std::chrono::seconds(20)));
    EXPECT_EQ(fs::exists(zips / "42.zip"), keepNote);

    BridgeHarness bridge;
    VNTFileManagement::createDataDirectory();
    bridge.call("setApplicationSchema", json{"LOCAL", server.baseURL()});
    EXPECT_EQ(bridge.call("downloadEdition", json{42, "null"}).envelope,
              (json{{"success", "TRUE"}}));
    const auto seen = server.seen();
    // The server outlives the child, so its list holds the child's GET too. The last entry is the
    // one made after the relaunch.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back().range, keepNote ? "bytes=" + std::to_string(partial) + "-" : "");
    // If 100,000 of 450,000 bytes were on disk, the body with the note is 350,000 bytes, and
    // without it 450,000.
    EXPECT_EQ(seen.back().bodyBytes, keepNote ? zip.size() - partial : zip.size());
    EXPECT_EQ(testing::readFile(platform.dataDirectory() / "42" / "page_000.html"), "first");
    EXPECT_FALSE(fs::exists(zips / "42.zip"));
    EXPECT_FALSE(fs::exists(zips / "42.zip.resume"));
  }
}

// Reads of the package file note where they start, how far they go and the
// thread they run on; with `failFirst` the first fails as a disk error would.
class WatchedPackageReads final : public testing::FileSystemWrapper {
 public:
  struct Read {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::thread::id thread;
  };
  // `failFirst` concerns reads of `42.zip` only; other files are read as usual.
  WatchedPackageReads(std::shared_ptr<platform::FileSystem> target, bool failFirst)
      : FileSystemWrapper(std::move(target)), failFirst_(failFirst) {}
  bool readRangeInPieces(const fs::path& file, std::uint64_t offset, std::uint64_t length,
                         std::size_t pieceSize, const std::function<bool(std::string_view)>& piece,
                         Error* error) const override {
    if (file.filename() != "42.zip")
      return FileSystemWrapper::readRangeInPieces(file, offset, length, pieceSize, piece, error);
    bool fail = false;
    {
      // Reads arrive on another thread than the one that calls reads(), so the list is locked. The
      // lock ends with this block and is not held during the read itself.
      std::lock_guard lock(mutex_);
      // Tested before the entry is added, so that just the first read fails. The failed read is
      // listed as well, and the test has to take it out.
      fail = failFirst_ && reads_.empty();
      reads_.push_back({offset, length, std::this_thread::get_id()});
    }
    if (!fail)
      return FileSystemWrapper::readRangeInPieces(file, offset, length, pieceSize, piece, error);
    // No piece has been handed over at this point, so the caller gets an error and no bytes.
    setError(error, {kPosixErrorDomain, EIO, "Input/output error"});
    return false;
  }
  std::vector<Read> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  const bool failFirst_;
  // Mutable, because the read that records itself is a const method of the file system.
  mutable std::mutex mutex_;
  mutable std::vector<Read> reads_;
};

// The package is hashed from the file, off the main loop: what an earlier
// shell left once, then each part as it arrives, every byte once.
TEST(DownloadResumeTest, APackageIsHashedOffTheMainLoopEveryByteOnce) {
  const std::string zip = package("first");
  const std::size_t half = zip.size() / 2;
  struct Case {
    const char* name;
    bool partial;     // half the package and its note are on disk
    bool unreadable;  // the first read of the file fails
    std::string range;
  };
  const std::vector<Case> cases = {
      {"a fresh download", false, false, ""},
      {"a part kept from an earlier shell", true, false, "bytes=" + std::to_string(half) + "-"},
      // Not continued: the package comes whole, and the digest of the whole
      // is what the service gave.
      {"a kept part that cannot be read", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageServer server;
    server.serve([&](int) { return Package{zip, "\"v1\""}; });
    TestPlatform platform;
    // Shared with the platform's services, so the test can ask for the recorded reads after the
    // download.
    std::shared_ptr<WatchedPackageReads> watched;
    platform.decorate([&](PlatformServices& services) {
      watched = std::make_shared<WatchedPackageReads>(services.files, c.unreadable);
      services.files = watched;
    });
    BridgeHarness bridge;
    VNTFileManagement::createDataDirectory();
    const fs::path partial = *VNTFileManagement::zipFileLocationForEditionID(42);
    const std::string digest = hexOf(sha256Of(zip));
    if (c.partial) {
      // The stream is a temporary that closes at the end of the statement, so the half is on disk
      // before the note is written and the download starts.
      std::ofstream(partial, std::ios::binary) << zip.substr(0, half);
      Error error;
      // The note has to agree with what the server offers: the same address, ETag, full size and
      // digest. Only the file's length says how much has arrived.
      ASSERT_TRUE(
          (ResumeNote{server.packageURL(), "\"v1\"", static_cast<std::int64_t>(zip.size()), digest}
               .write(partial, &error)))
          << error.description;
    }
    bridge.call("setApplicationSchema", json{"LOCAL", server.baseURL()});
    server.answer("get_available_editions",
                  envelope({{"edition_list", json::array({meta()})}}).dump());
    server.answer("download_edition",
                  envelope({{"edition_url", server.packageURL()}, {"sha256", digest}}).dump());

    EXPECT_EQ(bridge.call("downloadEdition", json{42, "null"}).envelope,
              (json{{"success", "TRUE"}}));
    const auto seen = server.seen();
    // One GET is enough in all three cases. An unreadable part is given up before the request, so
    // that GET asks for no range.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].range, c.range);
    EXPECT_EQ(testing::readFile(platform.dataDirectory() / "42" / "page_000.html"), "first");
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(ResumeNote::pathFor(partial)));

    auto reads = watched->reads();
    ASSERT_FALSE(reads.empty());
    // The test's own thread runs the main loop, and hashing there would hold it up.
    for (const auto& read : reads) EXPECT_NE(read.thread, std::this_thread::get_id());
    // The failed read gave no bytes to the hash, and the fresh download is read from offset 0
    // again.
    if (c.unreadable) reads.erase(reads.begin());
    // Each read must begin where the one before ended: a gap would leave bytes unhashed, an
    // overlap would hash some twice. With 450,000 bytes and half kept, the reads start with 0 to
    // 225,000 and go on from there up to 450,000.
    std::uint64_t next = 0;
    for (const auto& read : reads) {
      EXPECT_EQ(read.offset, next);
      next = read.offset + read.length;
    }
    EXPECT_EQ(next, zip.size());
    if (c.partial && !c.unreadable) {
      // What the earlier shell left is read in one go, before any new part.
      EXPECT_EQ(reads[0].length, half);
    }
  }
}

// Holds the second read of the package file until the file has started
// again and grown past the bytes that read was asked for, so that the read
// finds the new package's bytes where the old one's were.
class ReadAcrossARestart final : public testing::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;

  bool readRangeInPieces(const fs::path& file, std::uint64_t offset, std::uint64_t length,
                         std::size_t pieceSize, const std::function<bool(std::string_view)>& piece,
                         Error* error) const override {
    if (file.filename() != "42.zip")
      return FileSystemWrapper::readRangeInPieces(file, offset, length, pieceSize, piece, error);
    std::unique_lock lock(state_->mutex);
    // Counted under the lock, so exactly one read is the second, whichever thread it comes on.
    const bool held = ++state_->reads == 2;
    if (held) {
      state_->heldEnd = offset + length;
      // The time limit keeps a restart that never comes from hanging the test; the read then goes
      // ahead anyway.
      state_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return state_->released; });
    }
    // The lock is let go for the read, so that appends and openings of the package file can still
    // take it meanwhile.
    lock.unlock();
    const bool read =
        FileSystemWrapper::readRangeInPieces(file, offset, length, pieceSize, piece, error);
    if (held) {
      lock.lock();
      // Wakes the append that waits for this read to end.
      state_->readDone = true;
      state_->changed.notify_all();
    }
    return read;
  }

  std::unique_ptr<platform::AppendingFile> openForAppending(const fs::path& file, bool truncate,
                                                            Error* error) const override {
    auto opened = FileSystemWrapper::openForAppending(file, truncate, error);
    // Only an opening that truncates starts the file over. One that continues a part is passed
    // through and not counted.
    if (!opened || file.filename() != "42.zip" || !truncate) return opened;
    {
      std::lock_guard lock(state_->mutex);
      // The first start is the first package's own file and needs no watching; from the second on
      // the file is wrapped.
      if (++state_->starts < 2) return opened;
    }
    return std::make_unique<Growing>(std::move(opened), state_);
  }

  // The second read happened while the file was the first package's.
  bool heldAcrossTheRestart() const {
    std::lock_guard lock(state_->mutex);
    return state_->heldInFirst;
  }

 private:
  // Held through a shared pointer by the file system and by the files it opens, so a file may
  // outlive the wrapper that made it.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int reads = 0;
    int starts = 0;
    // One past the last byte the held read was asked for; empty until that read arrives.
    std::optional<std::uint64_t> heldEnd;
    bool heldInFirst = false;
    bool released = false;
    bool readDone = false;
  };
  // The file once it started again: releases the held read when it has
  // grown past it, and waits for that read to end.
  class Growing final : public platform::AppendingFile {
   public:
    Growing(std::unique_ptr<platform::AppendingFile> real, std::shared_ptr<State> state)
        : real_(std::move(real)), state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      // Decided at the moment the file starts again. If the end is known by now, the held read was
      // asked for while the file was still the first package's.
      state_->heldInFirst = state_->heldEnd.has_value();
    }
    bool append(std::string_view bytes, Error* error) override {
      const bool appended = real_->append(bytes, error);
      const auto length = real_->length(nullptr);
      std::unique_lock lock(state_->mutex);
      // A held read of 50,000 bytes at offset 100,000 ends at 150,000, so the append that takes
      // the new file to 150,000 bytes or more lets it go. Sooner, the read would run past the end
      // of the file and not find the new bytes. `released` makes this happen once.
      if (!state_->released && state_->heldEnd && length && *length >= *state_->heldEnd) {
        state_->released = true;
        state_->changed.notify_all();
        // Waiting gives up the lock, which the reader needs to report that it is done. Until then
        // the file grows no further.
        state_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return state_->readDone; });
      }
      return appended;
    }
    std::optional<std::uint64_t> length(Error* error) const override {
      return real_->length(error);
    }

   private:
    std::unique_ptr<platform::AppendingFile> real_;
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A hash that mixed bytes of both packages, or kept its state from before the restart, would not
// match. The digest the service gives is the second package's, so the download succeeds only if
// the late read is thrown away and hashing begins again at byte 0.
TEST(DownloadResumeTest, APackageThatStartsAgainWhileItIsHashedIsHashedAfresh) {
  const std::string first = package("first");
  const std::string second = package("second");
  PackageServer server;
  // The package changes after the first attempt drops: the second answers
  // its range with the whole new package.
  server.serve([&](int n) {
    if (n > 1) return Package{second, "\"v2\""};
    Package package{first, "\"v1\""};
    package.dropAfter = first.size() * 2 / 3;
    return package;
  });
  TestPlatform platform;
  std::shared_ptr<ReadAcrossARestart> files;
  // Put in place before the bridge is built, so the download's reads and openings go through it.
  platform.decorate([&](PlatformServices& services) {
    files = std::make_shared<ReadAcrossARestart>(services.files);
    services.files = files;
  });
  BridgeHarness bridge;
  VNTFileManagement::createDataDirectory();
  bridge.call("setApplicationSchema", json{"LOCAL", server.baseURL()});
  server.answer("get_available_editions",
                envelope({{"edition_list", json::array({meta()})}}).dump());
  server.answer(
      "download_edition",
      envelope({{"edition_url", server.packageURL()}, {"sha256", hexOf(sha256Of(second))}}).dump());

  EXPECT_EQ(bridge.call("downloadEdition", json{42, "null"}).envelope, (json{{"success", "TRUE"}}));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].status, 200);
  // Without this check the test could pass on a run where the read was never caught across the
  // restart.
  EXPECT_TRUE(files->heldAcrossTheRestart());
  EXPECT_EQ(testing::readFile(platform.dataDirectory() / "42" / "page_000.html"), "second");
}

TEST(DownloadResumeTest, OnlyThePackageVouchedForIsInstalled) {
  const std::string zip = package("first");
  // The raw digest bytes. Cases turn them into hex for `sha256` and into Base64 for the header
  // fields.
  const std::string digest = sha256Of(zip);
  const std::string otherDigest = sha256Of("another package");
  // Signatures are made over the raw digest, not over the package or its hex form. Two keys let a
  // case carry a well-formed signature that belongs to the wrong key.
  const SigningKey key;
  const SigningKey otherKey;
  const auto b64 = [](std::string_view bytes) { return platform::base64Encode(bytes); };
  struct Case {
    const char* name;
    json answer;  // members of the download-edition answer besides the address
    std::vector<std::pair<std::string, std::string>> headers;
    bool withKey;         // the app names `key` as its editions' key
    const char* failure;  // what the failure says, or null when it installs
  };
  // A digest may come from the service or from the package server's headers, and a mismatch in
  // either stops the install. The signature counts only when the app names a key: then a missing
  // one fails even beside a matching `sha256`, while without a key even another key's signature is
  // passed over. A `sha256` that is too short is an error that names the field, not a digest to be
  // ignored.
  const std::vector<Case> cases = {
      {"the service's digest matches", {{"sha256", hexOf(digest)}}, {}, false, nullptr},
      {"upper-case digits",
       {{"sha256",
         [&] {
           // Hex digits are compared without regard to case, so this must install like the
           // lower-case form.
           std::string upper = hexOf(digest);
           for (char& c : upper) c = static_cast<char>(std::toupper(c));
           return upper;
         }()}},
       {},
       false,
       nullptr},
      {"the service's digest does not match",
       {{"sha256", hexOf(otherDigest)}},
       {},
       false,
       "did not match"},
      {"the server's Repr-Digest matches",
       json::object(),
       {{"Repr-Digest", "sha-512=:AAAA:, sha-256=:" + b64(digest) + ":"}},
       false,
       nullptr},
      {"the server's Content-Digest does not match",
       json::object(),
       {{"Content-Digest", "sha-256=:" + b64(otherDigest) + ":"}},
       false,
       "did not match"},
      {"signed with the app's key", {{"signature", key.signBase64(digest)}}, {}, true, nullptr},
      {"signed with another key",
       {{"signature", otherKey.signBase64(digest)}},
       {},
       true,
       "did not match"},
      {"a signature of another package",
       {{"signature", key.signBase64(otherDigest)}},
       {},
       true,
       "did not match"},
      {"no signature though the app names a key",
       {{"sha256", hexOf(digest)}},
       {},
       true,
       "did not match"},
      {"a signature the app has no key for",
       {{"signature", otherKey.signBase64(digest)}},
       {},
       false,
       nullptr},
      {"a digest that is not one", {{"sha256", "12ab"}}, {}, false, "\"sha256\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageServer server;
    server.serve([&](int) {
      Package package{zip, "\"v1\""};
      package.headers = c.headers;
      return package;
    });
    auto info = TestPlatform::defaultInfo();
    // The key is part of the app's info, so it has to be there before the shell is built.
    if (c.withKey) info["VantrelEditionPublicKey"] = key.publicKeyBase64();
    Shell shell(server, c.answer, info);
    const json answer = shell.download();
    if (!c.failure) {
      EXPECT_EQ(answer, (json{{"success", "TRUE"}}));
      EXPECT_TRUE(shell.installed());
      continue;
    }
    EXPECT_EQ(answer["success"], "FALSE");
    // Only a fragment of the message is compared, so its other words may change.
    EXPECT_NE(answer["message"].get<std::string>().find(c.failure), std::string::npos)
        << answer.dump();
    EXPECT_FALSE(shell.installed());
    // A refused package leaves nothing behind: no unpacked edition, no zip and no note that a
    // later download could continue from.
    EXPECT_FALSE(fs::exists(shell.data() / "42"));
    EXPECT_FALSE(fs::exists(shell.data() / "zipDownloads" / "42.zip"));
    EXPECT_FALSE(fs::exists(shell.data() / "zipDownloads" / "42.zip.resume"));
    const json report = shell.report();
    // A refusal that comes before any transfer is listed leaves the report empty, so the status
    // and the number of GETs are checked only when there is an entry.
    if (!report.empty()) {
      EXPECT_EQ(report[0]["download_status"], "ERROR");
      // Failed for good: one transfer, no retry.
      EXPECT_EQ(server.seen().size(), 1u);
    }
  }
}

// The part on disk is good and the continued rest is not. The ETag and length stay the same, so
// nothing in the HTTP exchange shows the change and only the digest over the joined file can.
TEST(DownloadResumeTest, ACorruptResumedPartIsCaughtByTheDigest) {
  const std::string zip = package("first");
  std::string corrupt = zip;
  // Flips one bit three quarters of the way in, past the drop at the half. With 450,000 bytes the
  // drop is at 225,000 and the flip at 337,500, so it arrives with the second GET.
  corrupt[corrupt.size() * 3 / 4] ^= 0x01;
  PackageServer server;
  server.serve([&](int n) {
    if (n == 1) {
      Package package{zip, "\"v1\""};
      package.dropAfter = zip.size() / 2;
      return package;
    }
    return Package{corrupt, "\"v1\""};
  });
  Shell shell(server, {{"sha256", hexOf(sha256Of(zip))}});
  const json answer = shell.download();
  EXPECT_EQ(answer["success"], "FALSE");
  EXPECT_NE(answer["message"].get<std::string>().find("did not match"), std::string::npos);
  const auto seen = server.seen();
  // Two GETs and no third: a mismatch of the finished package is final, unlike a dropped
  // connection.
  ASSERT_EQ(seen.size(), 2u);
  // The 206 shows that the bad bytes were joined to the good half and not sent as a whole new
  // package.
  EXPECT_EQ(seen[1].status, 206);
  EXPECT_EQ(shell.report()[0]["download_status"], "ERROR");
  EXPECT_FALSE(shell.installed());
  EXPECT_FALSE(fs::exists(shell.data() / "zipDownloads" / "42.zip"));
}

}  // namespace
}  // namespace vantrel
