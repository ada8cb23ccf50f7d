/*
 * Drives downloading, installing, listing, refreshing and deleting editions through the bridge,
 * against a local web service and a platform with a file system of its own. Commands go in as
 * bridge calls; tests then check the answers, the files in the data directory, the registry of
 * installed editions and the "local_apps" preference, often once more after a relaunch that must
 * read them back from disk. Overlaps are forced, not hoped for: gates in wrapped services or in
 * server replies stop one side, the main loop runs until the stop is seen, and the test then lets
 * go. An armed gate must therefore be released, or the work behind it stays stuck.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "downloads/VNTDownloadEditionAsyncWIPCommand.h"
#include "downloads/VNTDownloadManager.h"
#include "editions/EditionArchive.h"
#include "editions/VNTEditionManagement.h"
#include "platform/BackgroundQueue.h"
#include "platform/Context.h"
#include "shell/MainViewController.h"
#include "support/BridgeHarness.h"
#include "support/BuildPaths.h"
#include "support/HostPackage.h"
#include "support/PlatformWrappers.h"
#include "support/Process.h"
#include "support/TestWebService.h"
#include "support/ZipMaker.h"

namespace vantrel {
namespace {

using nlohmann::json;
using testing::BridgeHarness;
using testing::makeZip;
using testing::TestPlatform;
using testing::TestWebService;
using testing::ZipEntry;
using Reply = TestWebService::Reply;

// A chunked HTTP body carries no Content-Length, so the download can't know the size in advance.
// PackageWithoutAnnouncedLengthReportsSizeMinusOne relies on this.
TestWebService::Reply chunked(std::string body) {
  TestWebService::Reply reply{200, std::move(body), "application/zip"};
  reply.chunked = true;
  return reply;
}

// Follows JSON merge patch: a null in `patch` removes the member instead of storing null.
// patched(meta(1), {{"edition_orientation", nullptr}}) is thus an edition with no orientation at
// all. `value` is taken by copy, so the caller's object stays as it was.
json patched(json value, const json& patch) {
  value.merge_patch(patch);
  return value;
}

// Only code 0 gives "success" 1; any other code makes a refusal. The text is a marker: the case of
// a refused list expects the app's own description of code 20 in the answer, not these words.
json envelope(int code, json result = json::object()) {
  return json{{"success", code == 0 ? 1 : 0},
              {"message", {{"code", code}, {"text", "server words"}}},
              {"result", std::move(result)}};
}

// An edition as the web service describes it.
json meta(EditionID id, std::int64_t application = 7, double published = 1000) {
  // `published` decides the place in query answers, newest first, so tests that check the order
  // pass their own values. With the default, every edition has the same time.
  return json{{"edition_id", id},
              {"edition_application_id", application},
              {"application_name", "Guide"},
              {"edition_orientation", 1},
              {"edition_title", "Edition " + std::to_string(id)},
              {"edition_internal_time_public", published}};
}

// Only page_000.html carries the given text, so reading that one file tells which package is
// installed. The number of pages does the same for leftovers and for pageURLs: pagesZip("x", 3)
// installs with three page URLs, as images/cover.jpg is not counted as a page.
std::string pagesZip(const std::string& firstPage, int pages = 2) {
  std::vector<ZipEntry> entries;
  for (int n = 0; n < pages; ++n) {
    // Large enough for any int: "page_" and ".html" take 10 characters, the number at most 11 with
    // its sign, and the terminator one, 22 in all.
    char name[32];
    std::snprintf(name, sizeof name, "page_%03d.html", n);
    entries.push_back({name, n == 0 ? firstPage : "<p>page</p>"});
  }
  entries.push_back({"images/cover.jpg", "jpeg bytes"});
  return makeZip(entries);
}

// The real file system, reporting `available` bytes free.
class LowSpaceFileSystem final : public testing::FileSystemWrapper {
 public:
  LowSpaceFileSystem(std::shared_ptr<platform::FileSystem> real, std::uint64_t available)
      : FileSystemWrapper(std::move(real)), available_(available) {}
  // Gives the same figure for every path and at every call, however much has been written
  // meanwhile, and never fails. A bound worked out from it therefore does not shrink during a
  // download.
  std::optional<std::uint64_t> availableSpace(const fs::path&, Error*) const override {
    return available_;
  }

 private:
  std::uint64_t available_;
};

// The real file system, holding the move of a new installation into
// `folder` (once armed) until a removal inside `folder` starts or the test
// lets it go, and finishing that move before the removal goes on: the worst
// overlap of an install with a deletion of the same edition.
class HeldInstallFileSystem final : public testing::FileSystemWrapper {
 public:
  HeldInstallFileSystem(std::shared_ptr<platform::FileSystem> real, fs::path folder)
      : FileSystemWrapper(std::move(real)), folder_(std::move(folder)) {}

  // Arm at most once per object. A second held move would set the promise `moveDone_` again, which
  // throws std::future_error.
  void holdNextMove() { gate_.arm(); }
  bool holding() const { return gate_.holding(); }
  void release() { gate_.release(); }

  // Only a move whose target is exactly `folder_` can be held, that is, the step that puts a new
  // installation in place. Moves out of the folder or to anywhere else go straight through. The
  // promise is set after the real move has returned, so whoever waits on it finds the new files in
  // place, and only for a move that was held, since a promise can be fulfilled just once.
  bool moveItem(const fs::path& from, const fs::path& to, Error* error) const override {
    if (to != folder_) return FileSystemWrapper::moveItem(from, to, error);
    const bool held = gate_.pass();
    const bool moved = FileSystemWrapper::moveItem(from, to, error);
    if (held) moveDone_.set_value();
    return moved;
  }
  // Reacts to the removal of a direct child of `folder_`, and only while a move is held. The
  // exchange comes last in the condition, so earlier removals don't use up the flag, and only the
  // first removal during the hold releases the gate. It then waits for the move to end, so the
  // deletion hits the new files, not the old ones. The wait is bounded, so a move that never ends
  // makes a test fail instead of hang.
  bool removeItem(const fs::path& item, Error* error) const override {
    if (item.parent_path() == folder_ && gate_.holding() && !removalReleased_.exchange(true)) {
      gate_.release();
      moveFinished_.wait_for(std::chrono::seconds(20));
    }
    return FileSystemWrapper::removeItem(item, error);
  }

 private:
  const fs::path folder_;
  // The file system's methods are const, so what they change while holding a move has to be
  // mutable.
  mutable testing::Gate gate_;
  mutable std::atomic<bool> removalReleased_{false};
  mutable std::promise<void> moveDone_;
  // Must stay declared after `moveDone_`: members are initialised in order of declaration, and
  // this one takes its future from that promise.
  std::shared_future<void> moveFinished_ = moveDone_.get_future().share();
};

// Has `server` describe edition 42 as `description` and hand out "/p.zip"
// as its package: for cases that each take a fresh platform and service.
void offerAtPackagePath(TestWebService& server, const json& description) {
  // Both answers are fixed texts built at the time of the call. The caller still has to serve
  // "/p.zip" itself, which lets each case choose what the first and the later requests get.
  server.answer("get_available_editions",
                Reply{200, envelope(0, {{"edition_list", json::array({description})}}).dump()});
  server.answer("download_edition",
                Reply{200, envelope(0, {{"edition_url", server.baseURL() + "/p.zip"}}).dump()});
}

// The real file system, holding the making of the first cover folder once
// armed, until the test lets it go.
class HeldCoverFileSystem final : public testing::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;

  void holdNextCoverFolder() { gate_.arm(); }
  bool holding() const { return gate_.holding(); }
  void release() { gate_.release(); }

  bool createDirectory(const fs::path& directory, bool intermediates, Error* error) const override {
    // Looks at the last path component alone, so the cover folder of whichever edition comes first
    // takes the hold. The edition's own folder and all others are made without delay.
    if (directory.filename() == "Cover_image") gate_.pass();
    return FileSystemWrapper::createDirectory(directory, intermediates, error);
  }

 private:
  mutable testing::Gate gate_;
};

// What the launch leaves for downloads: the data directory, and the web
// service chosen.
void launch(BridgeHarness& bridge, const TestWebService& server) {
  // The data directory comes first, as the calls that follow store their files there. The schema
  // call points the app at this test's own service; without it no request would reach `server`.
  VNTFileManagement::createDataDirectory();
  bridge.call("setApplicationSchema", json{"LOCAL", server.baseURL()});
}

class DownloadsTest : public ::testing::Test {
 protected:
  DownloadsTest() { launch(bridge, server); }

  // A new launch on services `decorator` wraps; the page chooses the server
  // again, as it does at every launch.
  void relaunchOn(TestPlatform::Decorator decorator) {
    // Wrapping the services starts from a new launch, so what an earlier launch set up is done
    // again here. Services that a test reads from the platform for wrapping have to be fetched
    // before this call.
    platform.decorate(std::move(decorator));
    launch(bridge, server);
  }

  platform::MainLoop& loop() { return *platform.platform().loop; }
  fs::path data() const { return platform.dataDirectory(); }
  std::string packageURL(EditionID id) const {
    return server.baseURL() + "/packages/" + std::to_string(id) + ".zip";
  }

  // The web service lists `editions` and hands out each one's package address.
  void offer(const json& editions) {
    // The list is a fixed text, while the package address is worked out from each request:
    // edition_id "42" gives <base>/packages/42.zip. A test can replace either answer afterwards,
    // as the later call for the same action wins.
    server.answer("get_available_editions",
                  Reply{200, envelope(0, {{"edition_list", editions}}).dump()});
    server.answer("download_edition", [this](const TestWebService::Request& request) {
      const auto id = request.pairs.count("edition_id") ? request.pairs.at("edition_id") : "";
      return Reply{
          200,
          envelope(0, {{"edition_url", server.baseURL() + "/packages/" + id + ".zip"}}).dump()};
    });
  }
  // `reply` gets the number of the attempt, counted from 1, so a package can differ between the
  // first install and the next, or fail a few times before it succeeds.
  void servePackage(EditionID id, std::function<Reply(int)> reply) {
    server.serve("/packages/" + std::to_string(id) + ".zip", std::move(reply));
  }
  void servePackage(EditionID id, Reply package) {
    servePackage(id, [package](int) { return package; });
  }
  // Counts from the start of the test, not from the last servePackage. Tests that loop over cases
  // in one fixture have to subtract the count from before.
  int packageRequests(EditionID id) const {
    return server.getRequests("/packages/" + std::to_string(id) + ".zip");
  }

  // What startHeldUpdate leaves running.
  struct HeldUpdate {
    std::shared_ptr<HeldInstallFileSystem> disk;
    std::string install;  // the second download's callback id
  };
  // Installs edition 42 from `first`, then starts a second download of it
  // serving `second`, and runs the loop until that install's move into
  // place is held on the disk's gate.
  HeldUpdate startHeldUpdate(const std::string& first, const std::string& second) {
    // Wraps the disk in use before the relaunch, with the final folder of edition 42 as the one to
    // watch. The staging folder has another name, so unpacking into it is not held.
    auto held =
        std::make_shared<HeldInstallFileSystem>(platform.platform().services.files, data() / "42");
    relaunchOn([held](PlatformServices& services) { services.files = held; });
    offer(json::array({meta(42)}));
    servePackage(42, [=](int attempt) { return Reply{200, attempt == 1 ? first : second}; });
    // The first install has to finish before the gate is armed. Armed earlier, its own move into
    // place would be held and download(), which waits for the answer, would not return.
    EXPECT_EQ(download(42)["success"], "TRUE");
    held->holdNextMove();
    const auto install = send("downloadEdition", json{42, "null"});
    // The loop can keep turning only because the move runs on another thread. When this returns,
    // the second package has been fetched and unpacked, the old installation is still registered,
    // and the caller has to release the hold.
    EXPECT_TRUE(loop().runUntil([&] { return held->holding(); }, std::chrono::seconds(20)));
    return {held, install};
  }

  // Waits for the answer and checks that there is exactly one, so a command that answers twice
  // fails here even if both answers are right.
  json download(EditionID id, const std::string& mode = "null") {
    const auto answer = bridge.call("downloadEdition", json{id, mode});
    EXPECT_EQ(answer.count, 1);
    return answer.envelope;
  }
  // One entry for each download of this launch, in the order they began, not one per edition.
  // After two installs of 42, [0] is the first and [1] the second, and back() is the latest.
  json report() { return bridge.call("getDownloadInformation").envelope["downloads"]; }
  json query(json type) { return bridge.call("queryEditionInformation", json{type}).envelope; }
  json localApps() { return VNTDownloadManager::localApps(); }

  // Sends a call without waiting; its answers are in bridge.delegate->sent.
  std::string send(const std::string& action, json args) {
    platform::InvokedCommand command;
    // A number that only goes up gives each call its own id, "sent1", "sent2" and so on, so
    // answersTo can tell apart the answers to several calls for the same edition.
    command.callbackId = "sent" + std::to_string(++sentCalls_);
    command.methodName = action;
    command.arguments = std::move(args);
    bridge.plugin->execute(command);
    return command.callbackId;
  }
  // Returns every answer, not just the first. Comparing the result with a list of one element
  // therefore also shows that the call was not answered twice.
  std::vector<json> answersTo(const std::string& callbackId) const {
    std::vector<json> found;
    for (const auto& sent : bridge.delegate->sent)
      if (sent.callbackId == callbackId) found.push_back(json::parse(*sent.result.message));
    return found;
  }

  // The order matters: the service and the platform exist before the bridge that uses them, and
  // members are destroyed in reverse, so the bridge goes first and the service last.
  TestWebService server;
  TestPlatform platform;
  BridgeHarness bridge;

 private:
  int sentCalls_ = 0;
};

TEST_F(DownloadsTest, InstallsAnEditionEndToEnd) {
  // Two editions are offered but only 42 is asked for, so the checks below also show that the
  // right description was picked from the list: local_apps must hold 42 alone.
  offer(json::array({meta(41), meta(42)}));
  const std::string zip = pagesZip("<p>first</p>");
  servePackage(42, Reply{200, zip});

  EXPECT_EQ(download(42), (json{{"success", "TRUE"}}));

  const auto sent = server.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].path, "/index.php/ws/download_edition");
  EXPECT_EQ(sent[0].pairs.at("edition_id"), "42");
  // The page passes the text "null" for no mode, and the service must receive an empty value, not
  // that word.
  EXPECT_EQ(sent[0].pairs.at("mode"), "");
  EXPECT_EQ(testing::readFile(data() / "42" / "page_000.html"), "<p>first</p>");
  EXPECT_EQ(testing::readFile(data() / "42" / "images" / "cover.jpg"), "jpeg bytes");
  // Neither the fetched package nor the staging folder may outlive a finished install. Both lie in
  // the data directory, next to the editions themselves.
  EXPECT_FALSE(fs::exists(data() / "zipDownloads" / "42.zip"));
  EXPECT_FALSE(fs::exists(data() / ".42.installing"));

  // The description is stored inside the edition's own folder. Its two page URLs are page_000.html
  // and page_001.html; the image in the package adds none.
  const auto archived =
      unarchiveEdition(testing::readFile(data() / "42" / "edition_metadata"), nullptr);
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->editionID, 42);
  ASSERT_TRUE(archived->pageURLs);
  EXPECT_EQ(archived->pageURLs->size(), 2u);

  const json apps = localApps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["assets"], json::array({meta(42)}));
  // Pretty-printed: one member per line.
  EXPECT_NE(preferences().string("local_apps")->find("\n"), std::string::npos);

  // Progress and size both count bytes of the package as transferred, not of the unpacked files.
  EXPECT_EQ(report(), json::array({{{"edition_id", 42},
                                    {"download_status", "COMPLETE"},
                                    {"download_progress", zip.size()},
                                    {"download_size", zip.size()}}}));

  // The registry holds it for the next launch.
  platform.relaunch();
  const auto& installed = VNTEditionManagement::sharedEditionManager()->installedEditions();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0]->editionID, 42);
}

TEST_F(DownloadsTest, ReinstallKeepsTheCoverAndNothingElseOfTheEarlierInstallation) {
  offer(json::array({meta(42)}));
  // Shared with the server's reply, so assigning to it changes what the next request gets without
  // serving the path anew.
  auto serving = std::make_shared<std::string>();
  servePackage(42, [serving](int) { return Reply{200, *serving}; });
  struct Case {
    const char* name;
    std::vector<ZipEntry> package;
    std::string cover;
  };
  const std::vector<Case> cases = {
      {"package without a cover", {{"page_000.html", "new"}}, "fetched cover"},
      {"package with its own cover",
       {{"page_000.html", "new"}, {"Cover_image/cover.jpg", "packaged cover"}},
       "packaged cover"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *serving = pagesZip("old", 3);
    ASSERT_EQ(download(42)["success"], "TRUE");
    // Written by hand after the install, as a cover that was fetched later and was never part of a
    // package.
    testing::writeFile(data() / "42" / "Cover_image" / "cover.jpg", "fetched cover");

    *serving = makeZip(c.package);
    ASSERT_EQ(download(42)["success"], "TRUE");
    EXPECT_EQ(testing::readFile(data() / "42" / "page_000.html"), "new");
    // The earlier package had three pages and the new one has a single page. If the new files were
    // laid over the old folder, page_001.html would still be there and pageURLs would not be 1.
    EXPECT_FALSE(fs::exists(data() / "42" / "page_001.html"));
    // A cover from before survives only where the new package brings none; otherwise the packaged
    // one wins.
    EXPECT_EQ(testing::readFile(data() / "42" / "Cover_image" / "cover.jpg"), c.cover);
    const auto edition =
        VNTEditionManagement::sharedEditionManager()->editionForEditionID(42, false, nullptr);
    ASSERT_TRUE(edition && edition->pageURLs);
    EXPECT_EQ(edition->pageURLs->size(), 1u);
  }
}

TEST_F(DownloadsTest, PackageWithoutAnnouncedLengthReportsSizeMinusOne) {
  offer(json::array({meta(42)}));
  const std::string zip = pagesZip("x");
  servePackage(42, chunked(zip));
  EXPECT_EQ(download(42)["success"], "TRUE");
  // With no announced length the size stays -1 even after the download is complete, while the
  // progress still counts the bytes that arrived.
  EXPECT_EQ(report()[0]["download_size"], -1);
  EXPECT_EQ(report()[0]["download_progress"], zip.size());
}

TEST_F(DownloadsTest, DescriptionBeforeOrAfterThePackageBothInstall) {
  for (const bool descriptionFirst : {true, false}) {
    SCOPED_TRACE(descriptionFirst ? "description first" : "package first");
    // Each order gets its own edition, so the second round is a first installation too and not a
    // reinstall over the files of the first round.
    const EditionID id = descriptionFirst ? 1 : 2;
    // The answer meant to come second waits until the download has the
    // first.
    auto second = std::make_shared<testing::Gate>();
    second->arm();
    offer(json::array({meta(id)}));
    // Replaces the fixed list that offer() has just set with one that can wait at the gate. In
    // each round only one of the two replies passes the gate, so the other can arrive first.
    server.answer("get_available_editions", [=](const TestWebService::Request&) {
      if (!descriptionFirst) second->pass();
      return Reply{200, envelope(0, {{"edition_list", json::array({meta(id)})}}).dump()};
    });
    const std::string zip = pagesZip("p");
    servePackage(id, [=](int) {
      if (descriptionFirst) second->pass();
      return Reply{200, zip};
    });
    const auto call = send("downloadEdition", json{id, "null"});
    // The server having sent the first answer is not enough; the download must have taken it in.
    // Depending on the order, this looks for the parsed description or for the completed transfer.
    const auto firstIsIn = [&] {
      const auto download = VNTDownloadManager::sharedDownloadManager()->downloadUnderWay(id);
      return download && (descriptionFirst ? download->editionMetaDictionary().has_value()
                                           : download->downloadComplete());
    };
    ASSERT_TRUE(loop().runUntil([&] { return second->holding() && firstIsIn(); },
                                std::chrono::seconds(20)));
    // With one half in hand and the other held back, the command must stay silent: an install
    // needs both the package and the description.
    EXPECT_TRUE(answersTo(call).empty());
    second->release();
    // Also waits for the command to leave the plugin's list, so that the next round starts with
    // nothing under way.
    ASSERT_TRUE(loop().runUntil(
        [&] { return !answersTo(call).empty() && bridge.plugin->asyncWIPCommands().empty(); },
        std::chrono::seconds(20)));
    EXPECT_EQ(answersTo(call), (std::vector<json>{json{{"success", "TRUE"}}}));
    EXPECT_TRUE(fs::exists(data() / std::to_string(id) / "page_000.html"));
  }
  EXPECT_EQ(report()[0]["download_status"], "COMPLETE");
  EXPECT_EQ(report()[1]["download_status"], "COMPLETE");
}

TEST_F(DownloadsTest, RetriedTransferStartsTheFileAfresh) {
  offer(json::array({meta(42)}));
  const std::string zip = pagesZip("retried", 3);
  servePackage(42, [zip](int attempt) {
    Reply package{200, zip, "application/zip"};
    // Attempts 1 and 2 break off half-way and attempt 3 is whole. If the parts were appended to
    // one file, a package of 1000 bytes would end as 500 + 500 + 1000 = 2000 bytes, and the
    // progress below would show it.
    if (attempt <= 2) package.dropAfter = zip.size() / 2;
    return package;
  });
  EXPECT_EQ(download(42), (json{{"success", "TRUE"}}));
  EXPECT_EQ(packageRequests(42), 3);
  EXPECT_EQ(report()[0]["download_progress"], zip.size());
  EXPECT_EQ(testing::readFile(data() / "42" / "page_000.html"), "retried");
}

TEST_F(DownloadsTest, DownloadsThatEndWithoutAPackageAnswerAFailure) {
  struct Case {
    const char* name;
    json list;     // what get_available_editions lists
    int listCode;  // its message code
    Reply package;
    // Four requests are one attempt and three retries. Where only the description is at fault the
    // package is fetched once. -1 leaves the count unchecked, as a refused list may arrive before
    // or after the package request.
    int expectedRequests;
    std::string message;
  };
  const std::string zip = pagesZip("x");
  const std::vector<Case> cases = {
      {"four transfer failures", json::array({meta(42)}), 0, Reply{500, "no"}, 4,
       "The package server answered with HTTP status 500."},
      {"edition not listed", json::array({meta(41)}), 0, Reply{200, zip}, 1,
       "The web service does not list edition 42 among its editions."},
      {"list refused", json::array({meta(42)}), 20, Reply{200, zip}, -1,
       VNTWebServiceResponseMessage::descriptionForCode(20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.list);
    // Repeats the list from offer() with the case's own message code, so a list can hold the
    // edition and still be refused.
    server.answer("get_available_editions",
                  Reply{200, envelope(c.listCode, {{"edition_list", c.list}}).dump()});
    // The fixture is shared by all cases, so only the difference counts: after the four requests
    // of the first case, the second must bring the total to five.
    const int before = packageRequests(42);
    servePackage(42, c.package);

    EXPECT_EQ(download(42),
              (json{{"message", c.message}, {"success", "FALSE"}, {"editions", json::array()}}));
    if (c.expectedRequests >= 0) {
      EXPECT_EQ(packageRequests(42) - before, c.expectedRequests);
    }
    EXPECT_EQ(report().back()["download_status"], "ERROR");
    EXPECT_FALSE(fs::exists(data() / "zipDownloads" / "42.zip"));
    EXPECT_FALSE(fs::exists(data() / "42"));
    // The preference must be absent altogether, not an empty list: a download that fails must not
    // write it.
    EXPECT_FALSE(preferences().value("local_apps"));
  }
}

TEST_F(DownloadsTest, FailedInstallKeepsTheEarlierInstallationAndRegistersNothing) {
  using Files = std::shared_ptr<platform::FileSystem>;
  struct Case {
    const char* name;
    std::string package;
    // The disk of the second install, made from the real one; none for
    // the real one.
    std::function<Files(Files)> disk;
    std::string messagePart;
    // The file the message names, as the page may see it: from the data
    // directory.
    std::string names;
  };
  // The two packages differ in the first page, "old" or "new", so one file tells which
  // installation is in place after the failure.
  const std::string good = pagesZip("old");
  const std::string newer = pagesZip("new");
  const std::vector<Case> cases = {
      {"corrupt package", newer.substr(0, newer.size() - 30), nullptr, "damaged",
       "\u201czipDownloads/42.zip\u201d"},
      {"entry escaping the folder", makeZip({{"page_000.html", "new"}, {"../escaped.html", "x"}}),
       nullptr, "climbs out", ""},
      {"too little free space", newer,
       [](Files real) { return std::make_shared<LowSpaceFileSystem>(real, 10); }, "needs", ""},
      {"unpacked files that cannot be made durable", newer,
       [](Files real) {
         return std::make_shared<testing::FaultyFileSystem>(
             real, testing::FaultyFileSystem::onName("syncFileSystem", ".42.installing", EIO));
       },
       std::strerror(EIO), ": .42.installing"},
      {"a move into place that fails", newer,
       [](Files real) {
         return std::make_shared<testing::FaultyFileSystem>(
             real, testing::FaultyFileSystem::onName("moveItem", ".42.installing", EACCES));
       },
       std::strerror(EACCES), ": .42.installing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These hide the fixture's members of the same names. Each case then begins with no
    // installation and with attempt 1 on its own server, which is what the reply below depends on.
    TestWebService server;
    TestPlatform platform;
    BridgeHarness bridge;
    launch(bridge, server);
    offerAtPackagePath(server, meta(42));
    server.serve("/p.zip", [good, bad = c.package](int attempt) {
      return Reply{200, attempt == 1 ? good : bad};
    });
    ASSERT_EQ(bridge.call("downloadEdition", json{42, "m"}).envelope["success"], "TRUE");
    // Kept as text, so the later comparison notices any rewriting of the list, even one with equal
    // content in another layout.
    const auto appsBefore = preferences().string("local_apps");

    if (c.disk) {
      // A new launch on the case's disk.
      platform.decorate(
          [disk = c.disk](PlatformServices& services) { services.files = disk(services.files); });
      launch(bridge, server);
    }
    const json answer = bridge.call("downloadEdition", json{42, "m"}).envelope;
    EXPECT_EQ(answer["success"], "FALSE");
    EXPECT_NE(answer.value("message", "").find(c.messagePart), std::string::npos) << answer.dump();
    // An empty `names` is found in any message, so this checks only the cases that set one. The
    // next check is the other half of the rule: the message may name a file relative to the data
    // directory, but never show the full path on disk.
    EXPECT_NE(answer.value("message", "").find(c.names), std::string::npos) << answer.dump();
    EXPECT_EQ(answer.value("message", "").find(platform.root().string()), std::string::npos)
        << answer.dump();

    const fs::path data = platform.dataDirectory();
    EXPECT_EQ(testing::readFile(data / "42" / "page_000.html"), "old");
    // Where "../escaped.html" would land if it were unpacked from the staging folder, which sits
    // directly in the data directory.
    EXPECT_FALSE(fs::exists(data / "escaped.html"));
    EXPECT_FALSE(fs::exists(data / ".42.installing"));
    EXPECT_FALSE(fs::exists(data / "zipDownloads" / "42.zip"));
    EXPECT_EQ(preferences().string("local_apps"), appsBefore);
    EXPECT_EQ(bridge.call("getDownloadInformation").envelope["downloads"].back()["download_status"],
              "ERROR");
    // The next launch, on the plain disk.
    platform.decorate({});
    // Read anew after the relaunch, so this shows the registry on disk. Two page URLs belong to
    // the old package, which must still be described as it was.
    const auto& installed = VNTEditionManagement::sharedEditionManager()->installedEditions();
    ASSERT_EQ(installed.size(), 1u);
    ASSERT_TRUE(installed[0]->pageURLs);
    EXPECT_EQ(installed[0]->pageURLs->size(), 2u);
  }
}

TEST_F(DownloadsTest, TwoCommandsForOneEditionShareOneTransferAndBothAnswer) {
  offer(json::array({meta(42), meta(43)}));
  const std::string zip = pagesZip("shared");
  // The package of 42 waits until both of its commands wait for it.
  auto package = std::make_shared<testing::Gate>();
  package->arm();
  // The server side stops here, so the transfer of 42 is surely still running when its second
  // command arrives.
  servePackage(42, [zip, package](int) {
    package->pass();
    return Reply{200, zip};
  });
  servePackage(43, Reply{200, pagesZip("other")});
  const auto first = send("downloadEdition", json{42, "null"});
  const auto other = send("downloadEdition", json{"43", "null"});
  // The id is given once as a number and once as text. Both have to lead to the same download, or
  // there would be two transfers.
  const auto second = send("downloadEdition", json{"42", "null"});
  // Commands for 43 wait in the same list, and the list holds them by a base type, so each one is
  // cast and its edition compared before it is counted.
  const auto commandsFor42 = [] {
    int count = 0;
    for (const auto& waiting : VNTDownloadManager::sharedDownloadManager()->delegates()) {
      const auto* command = dynamic_cast<const VNTDownloadEditionAsyncWIPCommand*>(waiting.get());
      if (command != nullptr && command->editionID() == 42) ++count;
    }
    return count;
  };
  // Both conditions are needed. With the package held but only one command waiting, letting go
  // could finish the download before the second command joins it.
  ASSERT_TRUE(loop().runUntil([&] { return package->holding() && commandsFor42() == 2; },
                              std::chrono::seconds(20)));
  package->release();
  ASSERT_TRUE(loop().runUntil(
      [&] {
        return answersTo(first).size() + answersTo(second).size() + answersTo(other).size() == 3 &&
               bridge.plugin->asyncWIPCommands().empty();
      },
      std::chrono::seconds(20)));
  for (const auto& id : {first, second, other})
    EXPECT_EQ(answersTo(id), (std::vector<json>{json{{"success", "TRUE"}}}));
  EXPECT_EQ(packageRequests(42), 1);
  // Two downloads for three commands: the two for edition 42 share one entry.
  EXPECT_EQ(report().size(), 2u);
  EXPECT_TRUE(VNTDownloadManager::sharedDownloadManager()->delegates().empty());
}

TEST_F(DownloadsTest, DownloadEditionRefusesBadArgumentsAndAddresses) {
  struct Case {
    const char* name;
    json args;
    json editionURL;  // what the web service answers as "edition_url"
  };
  const std::vector<Case> cases = {
      {"no arguments", json::array(), nullptr},
      {"id not a number", json{"abc", "null"}, nullptr},
      {"no mode", json{42}, nullptr},
      {"no edition_url", json{42, "null"}, nullptr},
      {"edition_url not text", json{42, "null"}, 5},
      {"not http", json{42, "null"}, "file:///etc/passwd"},
      {"plain http elsewhere", json{42, "null"}, "http://example.com/42.zip"},
  };
  // The list is in order for every case, so a refusal can only come from the arguments or from the
  // package address.
  server.answer("get_available_editions",
                Reply{200, envelope(0, {{"edition_list", json::array({meta(42)})}}).dump()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json result = json::object();
    // A null in the table means that the answer has no "edition_url" member at all, which differs
    // from one holding something other than text.
    if (!c.editionURL.is_null()) result["edition_url"] = c.editionURL;
    server.answer("download_edition", Reply{200, envelope(0, result).dump()});
    const auto answer = bridge.call("downloadEdition", c.args);
    EXPECT_EQ(answer.count, 1);
    EXPECT_EQ(answer.envelope["success"], "FALSE");
    EXPECT_TRUE(answer.envelope["message"].is_string());
  }
  // A refused address must not leave a trace either: no download is entered, not even one with
  // status ERROR.
  EXPECT_EQ(report(), json::array());
}

TEST_F(DownloadsTest, LocalAppsMergeRule) {
  const json m = meta(42, 7);
  // "extra" is a member the merge has no use for. It is there to show that an app's other data
  // comes through unchanged.
  const auto legacyApp = [](std::int64_t id, json assets) {
    return json{
        {"legacy", true}, {"legacyId", id}, {"assets", std::move(assets)}, {"extra", "kept"}};
  };
  // The first merge into an empty list shows the app that is made from scratch; its name and
  // application id come from the edition's description. The cases below use it again where a new
  // app is expected.
  const json fresh = VNTDownloadManager::localAppsWithEdition(json::array(), m)[0];
  EXPECT_EQ(fresh, (json{{"application_mode", "external"},
                         {"assets", json::array({m})},
                         {"authentication", ""},
                         {"icon", "<null>"},
                         {"id", "null"},
                         {"legacyId", 7},
                         {"legacy", true},
                         {"name", "Guide"},
                         {"startingPageId", true},
                         {"test_mode", false},
                         {"user",
                          {{"auth_token", ""},
                           {"email", ""},
                           {"id", 7},
                           {"legacy", {{"auth_token", ""}, {"id", 7}}}}}}));

  struct Case {
    const char* name;
    json before;
    json after;
  };
  // Its id is text where the new description has a number. The two must still count as the same
  // edition, so this record is replaced and not kept beside the new one.
  const json older = json{{"edition_id", "42"}, {"old", true}};
  const json other = json{{"edition_id", 5}};
  const std::vector<Case> cases = {
      {"empty list", json::array(), json::array({fresh})},
      {"its app holds an older object", json::array({legacyApp(7, json::array({other, older}))}),
       json::array({legacyApp(7, json::array({other, m}))})},
      {"another legacy app only", json::array({legacyApp(9, json::array({other}))}),
       json::array({legacyApp(9, json::array({other, m})), fresh})},
      {"legacy app without assets", json::array({json{{"legacy", 1}, {"legacyId", 7}}}),
       json::array({json{{"legacy", 1}, {"legacyId", 7}, {"assets", json::array({m})}}})},
      {"an entry that is not legacy", json::array({json{{"legacy", false}, {"name", "x"}}}),
       json::array({json{{"legacy", false}, {"name", "x"}}})},
  };
  // The rule in the table: every legacy app receives the edition, replacing a record with the same
  // id. An app for the edition's own application is added if the legacy apps lack one, as with 9
  // against 7. "legacy" may be true or 1, and assets are created where absent. A list whose only
  // entry is not legacy stays as it is, with no app added.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VNTDownloadManager::localAppsWithEdition(c.before, m), c.after);
  }

  json zero = VNTDownloadManager::localAppsWithEdition(json::array(), meta(0, 7))[0];
  // startingPageId follows the edition's id: true for 42 above, false for 0.
  EXPECT_EQ(zero["startingPageId"], false);

  // What the preference holds, however it got there.
  const std::vector<std::pair<std::optional<json>, json>> stored = {
      {std::nullopt, json::array()},
      {json("not json"), json::array()},
      {json("{\"an\": \"object\"}"), json::array()},
      {json(std::string(200, '[') + std::string(200, ']')), json::array()},
      {json("[{\"legacy\": true}]"), json::array({{{"legacy", true}}})},
  };
  // Whatever can't be read as a list gives an empty one: no value, text that is not JSON, an
  // object, and 200 nested arrays, which are valid JSON but too deep. The value is removed for the
  // first case, so that nothing stored earlier can answer for it.
  for (const auto& [value, list] : stored) {
    if (value) {
      (void)preferences().setValue("local_apps", *value);
    } else {
      (void)preferences().removeValue("local_apps");
    }
    EXPECT_EQ(VNTDownloadManager::localApps(), list) << (value ? value->dump() : "absent");
  }
}

TEST_F(DownloadsTest, QueryTypes) {
  // Local assets: 1 (oldest) and 2; offered: 2 again, 3 (newest), and 4.
  const json localApp = {{"legacy", true},
                         {"legacyId", 7},
                         {"assets", json::array({meta(1, 7, 100), meta(2, 7, 200)})}};
  // Editions 9 and 8 belong to apps that are not legacy or don't say so. They are in no expected
  // answer below, so a query that took them in would fail.
  const json notLegacy = {{"legacy", false}, {"assets", json::array({meta(9)})}};
  const json noLegacy = {{"assets", json::array({meta(8)})}};
  (void)preferences().setValue("local_apps", json::array({localApp, notLegacy, noLegacy}).dump());
  server.answer(
      "get_available_editions",
      Reply{200, envelope(0, {{"edition_list",
                               json::array({meta(2, 7, 250), meta(3, 7, 300), meta(4, 7, 150)})}})
                     .dump()});
  // Edition 4 is installed here.
  VNTEditionManagement::sharedEditionManager()->installEdition(
      std::make_shared<VNTEdition>(meta(4), std::nullopt), nullptr);

  struct Case {
    json type;
    std::vector<EditionID> ids;  // in the answer's order; none: a failure
  };
  // Orders come from the times, newest first. Type 2 lists the local assets: 2 (200), 1 (100).
  // Type 4 lists the offer: 3 (300), 2 (250), 4 (150). Type 1 joins both: 3 (300), 2 (200, the
  // local record), 4 (150), 1 (100). Types 3, 6 and 7 answer like 2 here, and 5 like 1; 0 and 8
  // are refused. The type may also be text, as "6" shows.
  const std::vector<Case> cases = {
      {2, {2, 1}}, {1, {3, 2, 4, 1}}, {4, {3, 2, 4}}, {3, {2, 1}}, {"6", {2, 1}},
      {7, {2, 1}}, {5, {3, 2, 4, 1}}, {0, {}},        {8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.dump());
    const json answer = query(c.type);
    if (c.ids.empty()) {
      EXPECT_EQ(answer["success"], "FALSE");
      // The refusal has to name the type that was asked for.
      EXPECT_NE(answer["message"].get<std::string>().find(c.type.dump()), std::string::npos);
      continue;
    }
    ASSERT_EQ(answer["success"], "TRUE") << answer.dump();
    std::vector<EditionID> ids;
    for (const json& edition : answer["editions"]) {
      ids.push_back(edition["edition_id"].get<EditionID>());
      // "is_local" means installed according to the registry, not listed in local_apps: editions 1
      // and 2 are in local_apps but are not installed, and only 4 is marked.
      EXPECT_EQ(edition["is_local"], edition["edition_id"] == 4 ? "TRUE" : "FALSE");
      EXPECT_EQ(edition["is_subscribed"], "FALSE");
    }
    EXPECT_EQ(ids, c.ids);
  }
  // Type 1 lists an edition both local and offered once, as the local record.
  const json listed = query(1);
  for (const json& edition : listed["editions"])
    if (edition["edition_id"] == 2) {
      // 200 is the time in the local record and 250 the one in the offer, so this number tells
      // which of the two was kept.
      EXPECT_EQ(edition["edition_internal_time_public"], 200);
    }

  EXPECT_EQ(bridge.call("queryEditionInformation").envelope["success"], "FALSE");
  (void)preferences().setValue("local_apps", "not json");
  EXPECT_EQ(query(2), (json{{"editions", json::array()}, {"success", "TRUE"}}));
}

// An offer's editions get the cover folders that their answer names, made
// after the answer, off the main loop; the next offer sweeps the empty ones
// of editions it withdrew, but never an installed edition's nor a cover.
TEST_F(DownloadsTest, OfferedEditionsGetCoverFoldersOffTheMainLoopAndWithdrawnOnesLoseThem) {
  // Filled in by the decorator, which runs within relaunchOn, since the real file system to wrap
  // is only at hand there.
  std::shared_ptr<HeldCoverFileSystem> held;
  relaunchOn([&held](PlatformServices& services) {
    held = std::make_shared<HeldCoverFileSystem>(services.files);
    services.files = held;
  });
  const auto covers = [&](EditionID id) { return data() / std::to_string(id) / "Cover_image"; };
  const auto offering = [](EditionID first, EditionID last) {
    json list = json::array();
    for (EditionID id = first; id <= last; ++id) list.push_back(meta(id));
    return Reply{200, envelope(0, {{"edition_list", list}}).dump()};
  };
  // The answer comes before the folders are made, so the state on disk can be checked only after
  // the app has no background work left.
  const auto settle = [&] {
    return loop().runUntil([] { return !Context::current().isBusy(); }, std::chrono::seconds(20));
  };
  // Edition 5 is installed, its cover folder empty.
  testing::writeFile(data() / "5" / "page_000.html", "five");
  fs::create_directories(covers(5));
  VNTEditionManagement::sharedEditionManager()->installEdition(
      std::make_shared<VNTEdition>(meta(5), std::nullopt), nullptr);

  server.answer("get_available_editions", offering(1, 300));
  // Armed before the query is sent, as the folders may be started as soon as the answer is out.
  held->holdNextCoverFolder();
  const auto first = send("queryEditionInformation", json{4});
  ASSERT_TRUE(loop().runUntil([&] { return !answersTo(first).empty() && held->holding(); },
                              std::chrono::seconds(20)));
  // Answered while the first folder is still to be made.
  const json answer = answersTo(first).front();
  ASSERT_EQ(answer["editions"].size(), 300u);
  // The address names a file that isn't there yet, and at this moment even its folder is not made.
  EXPECT_EQ(answer["editions"].front()["edition_cover_image"],
            "file://" + (covers(1) / "cover.jpg").string());
  std::vector<EditionID> made;
  for (EditionID id = 1; id <= 300; ++id)
    if (fs::exists(covers(id))) made.push_back(id);
  // Edition 5 is the one whose folder the test made itself. Any other id here would mean that
  // folders were made before the gate.
  EXPECT_EQ(made, std::vector<EditionID>{5});
  held->release();
  ASSERT_TRUE(settle());
  for (EditionID id = 1; id <= 300; ++id) EXPECT_TRUE(fs::is_directory(covers(id))) << id;

  // The next offer withdraws 1 to 150 and brings 301 to 320.
  testing::writeFile(covers(7) / "cover.jpg", "fetched");
  server.answer("get_available_editions", offering(151, 320));
  // 151 to 320 makes 170 editions, half of the first offer and 20 new ones.
  EXPECT_EQ(query(4)["editions"].size(), 170u);
  ASSERT_TRUE(settle());
  for (EditionID id = 1; id <= 320; ++id) {
    SCOPED_TRACE(id);
    if (id == 5) {
      EXPECT_TRUE(fs::is_directory(covers(id)));
      EXPECT_EQ(testing::readFile(data() / "5" / "page_000.html"), "five");
    } else if (id == 7) {
      EXPECT_EQ(testing::readFile(covers(id) / "cover.jpg"), "fetched");
    } else {
      // A withdrawn edition loses its whole folder, not only the cover folder inside. Two
      // withdrawn ones are exceptions: 5 is installed, and 7 holds a fetched cover, so its folder
      // is not empty.
      EXPECT_EQ(fs::exists(data() / std::to_string(id)), id > 150);
      if (id > 150) {
        EXPECT_TRUE(fs::is_directory(covers(id)));
      }
    }
  }

  // An answer without an edition list is no offer: it sweeps nothing.
  server.answer("get_available_editions", Reply{200, envelope(0).dump()});
  EXPECT_EQ(query(4)["editions"], json::array());
  ASSERT_TRUE(settle());
  for (EditionID id = 151; id <= 320; ++id) EXPECT_TRUE(fs::is_directory(covers(id))) << id;
}

// The background queue with the number of jobs given to it, and a way to
// hold it: a job that waits on a gate keeps every later one waiting.
class CountingBackgroundQueue final : public platform::BackgroundQueue {
 public:
  explicit CountingBackgroundQueue(std::shared_ptr<platform::BackgroundQueue> real)
      : real_(std::move(real)) {}
  // Counts the job before passing it on. A test that sees the number rise knows that the work was
  // handed over, even while the queue is held and nothing runs.
  void run(std::function<void()> work, std::function<void()> done) override {
    ++given_;
    real_->run(std::move(work), std::move(done));
  }
  int given() const { return given_; }
  // The gate is armed before its job is handed over, or the job could run through it unheld. The
  // job goes through run() and is counted as well, so a test takes its starting count after
  // hold().
  void hold() {
    gate_.arm();
    run([this] { gate_.pass(); }, [] {});
  }
  void release() { gate_.release(); }

 private:
  std::shared_ptr<platform::BackgroundQueue> real_;
  testing::Gate gate_;
  // Atomic, so that the count stays right whichever thread hands over a job.
  std::atomic<int> given_{0};
};

// An offer long enough to stall the main loop is read and answered off it:
// while the background queue is held, calls are still answered and the
// offer is not; once let go, the offer is answered whole and in order. A
// long answer that is not JSON fails the same way a short one does.
TEST_F(DownloadsTest, LongOffersAreReadAndAnsweredOffTheMainLoop) {
  auto queue = std::make_shared<CountingBackgroundQueue>(platform.platform().services.background);
  relaunchOn([queue](PlatformServices& services) { services.background = queue; });
  VNTEditionManagement::sharedEditionManager()->installEdition(
      std::make_shared<VNTEdition>(meta(17), std::nullopt), nullptr);
  // Long summaries make a long offer of few editions (each gets a folder).
  constexpr EditionID kOffered = 300;
  json list = json::array();
  for (EditionID id = 1; id <= kOffered; ++id) {
    // The times run from 1000 to 1049, so six editions share each one. That is why the order check
    // further down accepts equal neighbours.
    json edition = meta(id, 7, 1000 + id % 50);
    edition["edition_summary"] = std::string(1000, 'x');
    list.push_back(std::move(edition));
  }
  const std::string body = envelope(0, {{"edition_list", list}}).dump();
  // 300 summaries of 1000 characters make at least 300,000 bytes, above the 262,144 asked for
  // here. Fewer editions or shorter summaries could let the offer be read on the loop, and the
  // test would prove nothing.
  ASSERT_GT(body.size(), 256u * 1024) << "the offer must be long enough to be read off the loop";
  server.answer("get_available_editions", Reply{200, body});

  queue->hold();
  const int before = queue->given();
  const auto offer = send("queryEditionInformation", json{4});
  // The count rises when the offer has arrived and its reading is queued behind the held job. Only
  // then does the call below show that the loop is free while the offer waits.
  ASSERT_TRUE(loop().runUntil([&] { return queue->given() > before; }, std::chrono::seconds(20)));
  const auto poll = send("getDownloadInformation", json::array());
  ASSERT_TRUE(loop().runUntil([&] { return !answersTo(poll).empty(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(answersTo(offer).empty());
  queue->release();
  ASSERT_TRUE(loop().runUntil([&] { return !answersTo(offer).empty(); }, std::chrono::seconds(20)));
  const json answer = answersTo(offer).front();
  ASSERT_EQ(answer["success"], "TRUE");
  ASSERT_EQ(answer["editions"].size(), static_cast<std::size_t>(kOffered));
  // Reading the answer, writing the reply and making the cover folders:
  // none of them on the main loop.
  ASSERT_TRUE(
      loop().runUntil([] { return !Context::current().isBusy(); }, std::chrono::seconds(20)));
  EXPECT_EQ(queue->given() - before, 3);
  // Larger than any time in the offer, so the first edition passes the comparison.
  int previous = 1 << 30;
  for (const json& edition : answer["editions"]) {
    const int published = edition["edition_internal_time_public"];
    EXPECT_LE(published, previous);
    previous = published;
    EXPECT_EQ(edition["is_local"], edition["edition_id"] == 17 ? "TRUE" : "FALSE");
  }

  // Cutting the last character drops the closing brace. The text stays long enough to be read off
  // the loop, so the failure comes back by that way.
  server.answer("get_available_editions", Reply{200, body.substr(0, body.size() - 1)});
  const json broken = query(4);
  EXPECT_EQ(broken["success"], "FALSE");
  EXPECT_EQ(broken["message"], "The server's answer is not valid JSON.");
}

// A refresh that no longer offers an edition while a new installation of it
// is being moved into place leaves it to the install: the edition ends
// installed whole, not registered with its pages removed.
TEST_F(DownloadsTest, RefreshLeavesAnEditionBeingInstalledToItsInstall) {
  const auto [held, install] = startHeldUpdate(pagesZip("old", 3), pagesZip("new", 3));
  server.answer("get_available_editions",
                Reply{200, envelope(0, {{"edition_list", json::array()}}).dump()});
  // Not through bridge.call, which waits for every command, the held one too.
  const auto refresh = send("refreshEditionInformation", json::array());
  ASSERT_TRUE(
      loop().runUntil([&] { return !answersTo(refresh).empty(); }, std::chrono::seconds(20)));
  // Let go only after the refresh has answered, so the refresh made its decision while the move
  // was held. Had it deleted the edition, the removal would itself have released the move and then
  // taken the new pages.
  held->release();
  ASSERT_TRUE(
      loop().runUntil([&] { return !answersTo(install).empty(); }, std::chrono::seconds(20)));

  EXPECT_EQ(answersTo(refresh), (std::vector<json>{json{{"success", "TRUE"}}}));
  EXPECT_EQ(answersTo(install), (std::vector<json>{json{{"success", "TRUE"}}}));
  EXPECT_EQ(testing::readFile(data() / "42" / "page_000.html"), "new");
  // The later pages matter as much as the first: a deletion that began during the move could leave
  // some files and take others.
  for (const char* page : {"page_001.html", "page_002.html"})
    EXPECT_TRUE(fs::exists(data() / "42" / page)) << page;
  const auto edition =
      VNTEditionManagement::sharedEditionManager()->editionForEditionID(42, false, nullptr);
  ASSERT_TRUE(edition && edition->pageURLs);
  EXPECT_EQ(edition->pageURLs->size(), 3u);
}

TEST_F(DownloadsTest, RefreshDeletesOnlyOnATrustedAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    std::string success;
    std::vector<EditionID> remaining;
  };
  // Wraps any list in an accepted answer, so these cases differ in the list alone. The last ones
  // in the table use replies that are not an accepted list at all.
  const auto offering = [](json list) {
    return Reply{200, envelope(0, {{"edition_list", list}}).dump()};
  };
  const std::vector<Case> cases = {
      {"all offered", offering(json::array({meta(1), meta(2)})), "TRUE", {1, 2}},
      {"one withdrawn", offering(json::array({meta(2), meta(3)})), "TRUE", {2}},
      {"none offered", offering(json::array()), "TRUE", {}},
      // Offered with a flaw is still offered.
      {"offered with an unusable orientation",
       offering(json::array({meta(2), patched(meta(1), {{"edition_orientation", 5}})})),
       "TRUE",
       {1, 2}},
      {"offered without an orientation",
       offering(json::array({meta(2), patched(meta(1), {{"edition_orientation", nullptr}})})),
       "TRUE",
       {1, 2}},
      {"offered with its id as text",
       offering(json::array({meta(2), patched(meta(1), {{"edition_id", "1"}})})),
       "TRUE",
       {1, 2}},
      {"an element without a readable id",
       offering(json::array({meta(2), json{{"edition_id", "one"}, {"edition_orientation", 1}}})),
       "FALSE",
       {1, 2}},
      {"an element that is not an object", offering(json::array({meta(2), "1"})), "FALSE", {1, 2}},
      {"refused", Reply{200, envelope(20).dump()}, "FALSE", {1, 2}},
      {"no result", Reply{200, json{{"success", 1}}.dump()}, "FALSE", {1, 2}},
      {"no edition list", Reply{200, envelope(0).dump()}, "FALSE", {1, 2}},
      {"not JSON", Reply{200, "<html>"}, "FALSE", {1, 2}},
      {"unreachable", Reply{503, ""}, "FALSE", {1, 2}},
  };
  // The table's rule: an edition is deleted only if the answer is accepted, every element's id can
  // be read, and the edition's id is not among them. One unreadable element blocks all deletion,
  // since it might be the edition that seems withdrawn. An accepted empty list, however, removes
  // everything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto catalogue = VNTEditionManagement::sharedEditionManager();
    // Both editions are installed again in each round, as an earlier case may have removed them or
    // their files.
    for (const EditionID id : {1, 2}) {
      catalogue->installEdition(std::make_shared<VNTEdition>(meta(id), std::nullopt), nullptr);
      testing::writeFile(data() / std::to_string(id) / "page_000.html", "p");
    }
    server.answer("get_available_editions", c.reply);
    const json answer = bridge.call("refreshEditionInformation").envelope;
    EXPECT_EQ(answer["success"], c.success) << answer.dump();
    std::vector<EditionID> remaining;
    for (const auto& edition : catalogue->installedEditions())
      remaining.push_back(edition->editionID);
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(remaining, c.remaining);
    // Disk and registry must agree: the page is there exactly when the id is among those expected
    // to remain.
    for (const EditionID id : {1, 2})
      EXPECT_EQ(fs::exists(data() / std::to_string(id) / "page_000.html"),
                std::count(c.remaining.begin(), c.remaining.end(), id) == 1);
  }
}

TEST(DownloadsHeadlessTest, DownloadAndQueryThroughTheHeadlessHost) {
  TestWebService server;
  server.answer("get_available_editions",
                Reply{200, envelope(0, {{"edition_list", json::array({meta(42)})}}).dump()});
  server.answer("download_edition",
                Reply{200, envelope(0, {{"edition_url", server.baseURL() + "/p.zip"}}).dump()});
  const std::string zip = pagesZip("headless");
  server.serve("/p.zip", [zip](int) { return Reply{200, zip}; });
  testing::TempDir dir;
  testing::writeHostPackage(dir / "package", "com.example.downloads");
  // Runs one process for each list of calls, so two uses are two real launches sharing the same
  // Library folder. Calls go in as one JSON object per line. In the output, "message" is itself
  // JSON as text and is parsed a second time; lines without an id or such a text are passed over.
  const auto shell = [&](const std::vector<json>& calls) {
    std::string input;
    for (const auto& call : calls) input += call.dump() + "\n";
    const auto result =
        testing::runProcess({vantrel::testing::shellBinary(), "bridge", "--package",
                             (dir / "package").string(), "--library", (dir / "Library").string()},
                            input);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::map<std::string, json> answers;
    for (const auto& line : result.outLines()) {
      const json parsed = json::parse(line);
      if (parsed.contains("id") && parsed["message"].is_string())
        answers[parsed["id"].get<std::string>()] =
            json::parse(parsed["message"].get<std::string>());
    }
    return answers;
  };

  auto answers = shell(
      {{{"id", "s"}, {"action", "setApplicationSchema"}, {"args", {"LOCAL", server.baseURL()}}},
       {{"id", "d"}, {"action", "downloadEdition"}, {"args", {42, "null"}}}});
  EXPECT_EQ(answers["d"], (json{{"success", "TRUE"}}));

  // A later launch finds it installed and listed.
  answers = shell({{{"id", "r"}, {"action", "getDownloadInformation"}, {"args", json::array()}},
                   {{"id", "q"}, {"action", "queryEditionInformation"}, {"args", {2}}}});
  // The list of downloads belongs to one launch and starts empty here, while the edition is still
  // found by the query, as that is read from what was stored.
  EXPECT_EQ(answers["r"], (json{{"downloads", json::array()}, {"success", "TRUE"}}));
  ASSERT_EQ(answers["q"]["editions"].size(), 1u) << answers["q"].dump();
  EXPECT_EQ(answers["q"]["editions"][0]["edition_id"], 42);
  EXPECT_EQ(answers["q"]["editions"][0]["is_local"], "TRUE");
  EXPECT_EQ(
      testing::readFile(dir / "Library" / "NoCloud" / "VantrelDataDir" / "42" / "page_000.html"),
      "headless");
}

// A write that the file-size limit stops part-way through unpacking, in a
// child process: the earlier installation stays and nothing new is
// registered.
TEST(DownloadsFullDiskTest, UnpackingThatRunsOutOfSpaceChangesNothing) {
  // The child gets a limit of 4 MiB per file, and big.bin below unpacks to 8 MiB, so its writing
  // breaks off. The limit holds for a whole process, which is why this doesn't run among the other
  // tests. Checks are gathered as texts and turned into an exit code, since failed expectations in
  // a child would not reach the parent's results.
  const auto result = testing::runWithFileSizeLimit(4 << 20, [] {
    std::vector<std::string> problems;
    {
      TestWebService server;
      TestPlatform platform;
      BridgeHarness bridge;
      launch(bridge, server);
      server.answer("get_available_editions",
                    Reply{200, envelope(0, {{"edition_list", json::array({meta(42)})}}).dump()});
      server.answer("download_edition",
                    Reply{200, envelope(0, {{"edition_url", server.baseURL() + "/p.zip"}}).dump()});
      const std::string old = pagesZip("old");
      // The small page comes before the big file, so something new has already been unpacked when
      // the writing fails. The package itself must stay below the limit, or the download would
      // fail before any unpacking.
      const std::string huge = makeZip({{"page_000.html", "new"}, {"big.bin", "", 8 << 20}});
      server.serve("/p.zip", [old, huge](int attempt) {
        return Reply{200, attempt == 1 ? old : huge};
      });
      if (bridge.call("downloadEdition", json{42, "m"}).envelope["success"] != "TRUE")
        problems.push_back("the first installation failed");
      const auto appsBefore = preferences().string("local_apps");

      const json answer = bridge.call("downloadEdition", json{42, "m"}).envelope;
      if (answer["success"] != "FALSE") problems.push_back("answered " + answer.dump());
      const fs::path data = platform.dataDirectory();
      if (testing::readFile(data / "42" / "page_000.html") != "old")
        problems.push_back("the earlier installation changed");
      if (fs::exists(data / ".42.installing")) problems.push_back("the staging folder stayed");
      if (preferences().string("local_apps") != appsBefore)
        problems.push_back("local_apps changed");
    }
    for (const auto& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
    return problems.empty() ? 0 : 1;
  });
  // The child has to reach its own exit. Going past a file-size limit raises SIGXFSZ, which by
  // default ends the process.
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0);
}

TEST_F(DownloadsTest, PackageRedirectsAreFollowedWithinTheUrlRule) {
  const auto redirect = [](std::string to) {
    Reply moved{302, ""};
    moved.headers = {{"Location", std::move(to)}};
    return moved;
  };
  using Paths = std::map<std::string, Reply>;
  struct Case {
    const char* name;
    // The package server's answers by path, under the case's own folder.
    std::function<Paths(const std::string& folder)> paths;
    std::string success;
    std::string messagePart;
    int firstHopRequests;  // a hop that breaks the rule is not tried again
  };
  const std::string zip = pagesZip("moved");
  // The relative "p.zip" is resolved against the address that sent it: from /case1/b it leads to
  // /case1/p.zip. In the loop each hop returns to the same path, so the first request and ten
  // followed redirects give 11 requests there.
  const std::vector<Case> cases = {
      {"an absolute path, then a relative one",
       [&](const std::string& folder) {
         return Paths{{folder + "/a", redirect(folder + "/b")},
                      {folder + "/b", redirect("p.zip")},
                      {folder + "/p.zip", {200, zip}}};
       },
       "TRUE", "", 1},
      {"a hop to plain http off this machine",
       [&](const std::string& folder) {
         return Paths{{folder + "/a", redirect("http://example.com/p.zip")}};
       },
       "FALSE", "redirected to an address the app may not load", 1},
      {"a hop to another scheme",
       [&](const std::string& folder) {
         return Paths{{folder + "/a", redirect("file:///etc/passwd")}};
       },
       "FALSE", "redirected to an address the app may not load", 1},
      {"a loop",
       [&](const std::string& folder) {
         return Paths{{folder + "/a", redirect(folder + "/a")}};
       },
       "FALSE", "redirected more than 10 times", 11},
  };
  offer(json::array({meta(42)}));
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "/case" + std::to_string(++number);
    for (const auto& [path, reply] : c.paths(folder)) server.serve(path, reply);
    server.answer(
        "download_edition",
        Reply{200, envelope(0, {{"edition_url", server.baseURL() + folder + "/a"}}).dump()});
    const json answer = download(42);
    EXPECT_EQ(answer["success"], c.success) << answer.dump();
    EXPECT_NE(answer.value("message", "").find(c.messagePart), std::string::npos) << answer.dump();
    EXPECT_EQ(server.getRequests(folder + "/a"), c.firstHopRequests);
    EXPECT_EQ(report().back()["download_status"], c.success == "TRUE" ? "COMPLETE" : "ERROR");
  }
  // Only the first case installs anything. The failed ones after it must have left its pages
  // alone.
  EXPECT_EQ(testing::readFile(data() / "42" / "page_000.html"), "moved");
}

// The real preferences, refusing to store `key`.
class RefusingPreferences final : public testing::PreferencesWrapper {
 public:
  RefusingPreferences(std::shared_ptr<platform::Preferences> real, std::string key)
      : PreferencesWrapper(std::move(real)), key_(std::move(key)) {}
  // Only storing the one key fails; reading it and storing others work as usual. `error` may be
  // null, so it is checked before it is filled in.
  bool setValue(const std::string& key, const json& value, Error* error) override {
    if (key == key_) {
      if (error) *error = {"test", 1, "refused"};
      return false;
    }
    return PreferencesWrapper::setValue(key, value, error);
  }

 private:
  std::string key_;
};

TEST_F(DownloadsTest, CompleteIsReportedOnlyOnceTheEditionIsInstalled) {
  const std::string zip = pagesZip("p");
  const auto [held, install] = startHeldUpdate(zip, zip);
  // The whole package is here, but the edition cannot be opened yet. (Not
  // through bridge.call, which waits for every command, the held one too.)
  const auto asked = send("getDownloadInformation", json::array());
  // The answer is there without running the loop, so it surely shows the state during the hold.
  ASSERT_EQ(answersTo(asked).size(), 1u);
  // [1] is the held second download; [0] is the first install, which is complete.
  const json during = answersTo(asked)[0]["downloads"][1];
  EXPECT_EQ(during["download_status"], "DOWNLOADING");
  EXPECT_EQ(during["download_progress"], zip.size());
  held->release();
  ASSERT_TRUE(
      loop().runUntil([&] { return !answersTo(install).empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(report()[1]["download_status"], "COMPLETE");
}

TEST_F(DownloadsTest, DeletingAnEditionBeingInstalledWaitsForTheInstall) {
  const auto [held, install] = startHeldUpdate(pagesZip("old", 3), pagesZip("new", 3));
  // Answered in the same turn were it not waiting.
  const auto deletion = send("deleteEdition", json{42});
  EXPECT_TRUE(answersTo(deletion).empty());
  held->release();
  ASSERT_TRUE(
      loop().runUntil([&] { return !answersTo(deletion).empty(); }, std::chrono::seconds(20)));

  EXPECT_EQ(answersTo(install), (std::vector<json>{json{{"success", "TRUE"}}}));
  EXPECT_EQ(answersTo(deletion), (std::vector<json>{json{{"success", "TRUE"}}}));
  // Both commands succeed, in order: the install finishes and the deletion then removes the new
  // files. The relaunch shows that the registry on disk has forgotten the edition too.
  EXPECT_FALSE(fs::exists(data() / "42" / "page_000.html"));
  platform.relaunch();
  EXPECT_TRUE(VNTEditionManagement::sharedEditionManager()->installedEditions().empty());
}

TEST_F(DownloadsTest, LocalAppsTheShellCannotReadWholeAreNeverOverwritten) {
  // Valid JSON, but deeper than the shell reads "local_apps".
  const std::string deep = "[" + std::string(80, '[') + std::string(80, ']') + "]";
  json deepMeta = meta(42);
  json* nested = &deepMeta["extra"];
  // Each turn puts an array holding one null where the pointer stands and steps into that null.
  // After 100 turns "extra" is 100 arrays deep, valid JSON but more than the list can take.
  for (int level = 0; level < 100; ++level) nested = &((*nested = json::array({nullptr}))[0]);
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // "local_apps" before the install
    json description;                   // the web service's description of 42
    std::string success;
    bool listUnchanged;
  };
  const std::vector<Case> cases = {
      {"a list deeper than the shell reads", deep, meta(42), "TRUE", true},
      {"text that does not parse", std::string("[{"), meta(42), "TRUE", false},
      {"a description too deep for the list", std::nullopt, deepMeta, "FALSE", true},
  };
  // A list that is valid but too deep is left alone, and the install still succeeds without being
  // listed. Text that doesn't parse at all is replaced by a new list. A description that would
  // make the list unreadable fails the install, so nothing is stored and no page is left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWebService server;
    TestPlatform platform;
    BridgeHarness bridge;
    launch(bridge, server);
    if (c.stored) {
      ASSERT_TRUE(preferences().setValue("local_apps", *c.stored));
    }
    offerAtPackagePath(server, c.description);
    server.serve("/p.zip", Reply{200, pagesZip("p")});
    const json answer = bridge.call("downloadEdition", json{42, "null"}).envelope;
    EXPECT_EQ(answer["success"], c.success) << answer.dump();
    const auto after = preferences().value("local_apps");
    // Compares the whole value with what was stored before, where "nothing stored" counts as a
    // value of its own. The comparison must come out as the table says, so a case that should
    // rewrite the list fails if it didn't.
    EXPECT_EQ(c.listUnchanged, after == (c.stored ? std::optional<json>(*c.stored) : std::nullopt))
        << (after ? after->dump() : "none");
    EXPECT_EQ(fs::exists(platform.dataDirectory() / "42" / "page_000.html"), c.success == "TRUE");
    // Whatever the shell wrote, it reads back whole.
    if (!c.listUnchanged) {
      EXPECT_EQ(VNTDownloadManager::localApps().size(), 1u);
    }
  }
}

TEST_F(DownloadsTest, ARecordThatCannotBeSavedAfterTheFolderIsPlacedKeepsTheEdition) {
  struct Case {
    const char* name;
    TestPlatform::Decorator disk;
  };
  const std::vector<Case> cases = {
      {"registry",
       [](PlatformServices& services) {
         services.files = std::make_shared<testing::FaultyFileSystem>(
             services.files, testing::FaultyFileSystem::onName("writeFileAtomically",
                                                               "installed_edition_IDs", EIO));
       }},
      {"local_apps",
       [](PlatformServices& services) {
         services.preferences =
             std::make_shared<RefusingPreferences>(services.preferences, "local_apps");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWebService server;
    TestPlatform platform;
    // The fault is in place before the bridge is made, so it covers the whole launch and the first
    // install.
    platform.decorate(c.disk);
    BridgeHarness bridge;
    launch(bridge, server);
    offerAtPackagePath(server, meta(42));
    server.serve("/p.zip", Reply{200, pagesZip("p")});

    // Memory, disk and the answer agree: the edition is installed.
    EXPECT_EQ(bridge.call("downloadEdition", json{42, "null"}).envelope,
              (json{{"success", "TRUE"}}));
    EXPECT_EQ(bridge.call("getDownloadInformation").envelope["downloads"][0]["download_status"],
              "COMPLETE");
    EXPECT_TRUE(
        VNTEditionManagement::sharedEditionManager()->editionForEditionID(42, false, nullptr));
    EXPECT_TRUE(fs::exists(platform.dataDirectory() / "42" / "page_000.html"));
    // The failure to save is not told to the page, whose answer is a success. The log is where it
    // shows, and it must be there exactly once.
    EXPECT_EQ(platform.log().count("edition 42 is installed, but the ", true), 1);

    // The next launch, with the fault gone, records what could not be.
    platform.decorate({});
    // Creating the main view controller sets off the work of a launch, which includes recording
    // the edition that is on disk but not yet in the records. The loop has to run until that work
    // is done.
    MainViewController::create();
    ASSERT_TRUE(platform.platform().loop->runUntil([] { return !Context::current().isBusy(); },
                                                   std::chrono::seconds(20)));
    // Another launch, so that the checks read what was saved and not what the last one still held
    // in memory. The marker ".42.unrecorded" must be gone once both records exist.
    platform.relaunch();
    EXPECT_TRUE(
        VNTEditionManagement::sharedEditionManager()->editionForEditionID(42, false, nullptr));
    EXPECT_EQ(VNTDownloadManager::localApps().size(), 1u);
    EXPECT_FALSE(fs::exists(platform.dataDirectory() / ".42.unrecorded"));
  }
}

TEST_F(DownloadsTest, AStaleStagingFolderContributesNothingToTheNextInstall) {
  offer(json::array({meta(42)}));
  servePackage(42, Reply{200, pagesZip("fresh")});
  // One file the package doesn't have and one it does: the first would show that the old folder
  // was reused, the second that its files were not replaced.
  testing::writeFile(data() / ".42.installing" / "stale.html", "left by a crash");
  testing::writeFile(data() / ".42.installing" / "page_000.html", "stale");
  EXPECT_EQ(download(42)["success"], "TRUE");
  EXPECT_FALSE(fs::exists(data() / "42" / "stale.html"));
  EXPECT_EQ(testing::readFile(data() / "42" / "page_000.html"), "fresh");
}

TEST_F(DownloadsTest, ABodyPastItsBoundIsStoppedBeforeItFillsTheDisk) {
  // The disk has room for the margin and one more MiB.
  relaunchOn([](PlatformServices& services) {
    services.files =
        std::make_shared<LowSpaceFileSystem>(services.files, kDownloadSpaceMargin + (1 << 20));
  });
  offer(json::array({meta(42)}));
  // The reply never ends and announces no usable size, so only the count of received bytes can
  // stop it. One MiB above the margin is 16 pieces of 64 KiB, so the bound is reached quickly.
  Reply endless{200, std::string(64 * 1024, 'z'), "application/zip"};
  endless.endless = true;
  servePackage(42, endless);

  const json answer = download(42);
  EXPECT_EQ(answer["success"], "FALSE");
  EXPECT_NE(answer.value("message", "").find("larger than the free space allows"),
            std::string::npos)
      << answer.dump();
  // Going past the bound is final. A retry would fetch the same body and fail at the same point,
  // unlike the broken transfers in RetriedTransferStartsTheFileAfresh.
  EXPECT_EQ(packageRequests(42), 1);
  EXPECT_EQ(report()[0]["download_status"], "ERROR");
  EXPECT_FALSE(fs::exists(data() / "zipDownloads" / "42.zip"));
}

}  // namespace
}  // namespace vantrel
