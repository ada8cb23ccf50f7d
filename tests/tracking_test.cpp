// Usage tracking against a real web service on loopback, with the real
// main loop and real files: stamping, the shared store file, single uploads,
// chains, hash selection and every outcome of an upload.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/MD5.h"
#include "platform/Context.h"
#include "platform/KeyedArchive.h"
#include "support/BridgeHarness.h"
#include "support/PlatformWrappers.h"
#include "support/TestWebService.h"
#include "tracking/TrackingNotifications.h"
#include "tracking/TrackingStore.h"
#include "tracking/VNTStoreTrackingDataAsyncWIPCommand.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BridgeHarness;
using testing::TestPlatform;
using testing::TestWebService;
using Reply = TestWebService::Reply;

constexpr const char* kRecord = R"({"event":"open","page":3})";

Reply envelope(int code, json result) {
  return Reply{200, json{{"success", code == 0 ? 1 : 0},
                         {"message", {{"code", code}, {"text", "server words"}}},
                         {"result", std::move(result)}}
                        .dump()};
}

const Reply kAccepted = envelope(0, {{"is_stored", true}});

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The record a request carried: form values travel escaped twice.
std::string sentRecord(const TestWebService::Request& request) {
  return percentDecoded(percentDecoded(request.pairs.at("tracking_data")));
}

std::string hashOf(const std::string& record) { return json::parse(record)["tracking_hash"]; }

// A port of 127.0.0.1 on which nothing listens. It stays bound, without
// listening, for as long as the value lives: connections are refused, and
// no server of a test running beside this one can take the port meanwhile
// (a port closed at once was, and the "unreachable" server answered).
class ClosedLoopbackPort {
 public:
  ClosedLoopbackPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedLoopbackPort() { ::close(socket_); }
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int socket_;
  int port_ = 0;
};

// A web service, a platform and the bridge on them, with the server chosen
// and every upload outcome recorded.
class TrackingScene {
 public:
  TrackingScene() { launch(); }

  // A new launch on services `decorator` wraps: the plug-in starts again
  // and the page chooses the server again.
  void relaunchOn(TestPlatform::Decorator decorator) {
    platform.decorate(std::move(decorator));
    bridge.plugin->pluginInitialize();
    launch();
  }

  platform::MainLoop& loop() { return *platform.platform().loop; }

  // Sends a call without waiting; answers its callback id.
  std::string send(const std::string& action, json args) {
    platform::InvokedCommand command;
    command.callbackId = "t" + std::to_string(nextId_++);
    command.methodName = action;
    command.arguments = std::move(args);
    bridge.plugin->execute(command);
    return command.callbackId;
  }

  // Runs the loop until no command runs and no work is queued.
  void settle() {
    EXPECT_TRUE(
        loop().runUntil([] { return !Context::current().isBusy(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(bridge.plugin->asyncWIPCommands().empty());
  }

  // Every answer sent for `id`, in order, parsed.
  std::vector<json> answersFor(const std::string& id) const {
    std::vector<json> answers;
    for (const auto& sent : bridge.delegate->sent)
      if (sent.callbackId == id)
        answers.push_back(json::parse(sent.result.message.value_or("null")));
    return answers;
  }

  std::vector<json> call(const std::string& action, json args) {
    const std::string id = send(action, std::move(args));
    settle();
    return answersFor(id);
  }

  // Stores a record (argument 0 as given) without sending it and answers
  // its stored text.
  std::string store(const json& argument) {
    const auto answers = call("storeTrackingData", json{argument, false});
    EXPECT_EQ(answers.size(), 1u);
    const std::string hash = answers.empty() ? "" : answers[0].value("trackingHash", "");
    for (const auto& text : stored())
      if (hashOf(text) == hash) return text;
    ADD_FAILURE() << "stored record not found";
    return {};
  }

  // The records the store file holds.
  std::vector<std::string> stored() const {
    return TrackingStore::loadTrackingStore(nullptr).value_or(std::vector<std::string>{});
  }

  std::vector<std::string> sentRecords() const {
    std::vector<std::string> records;
    for (const auto& request : server.requests())
      if (request.path == "/index.php/ws/store_tracking_data")
        records.push_back(sentRecord(request));
    return records;
  }

  // Declared first so that it stops last.
  TestWebService server;
  TestPlatform platform;
  BridgeHarness bridge;
  std::vector<json> events;

 private:
  void launch() {
    bridge.call("setApplicationSchema", json{"LOCAL", server.baseURL()});
    subscription_ = notifications().addObserver(
        kStoreDataSuccessfullyUploadedNotification, [this](const platform::Notification& note) {
          events.push_back(std::any_cast<json>(note.object));
        });
  }

  platform::Subscription subscription_;
  int nextId_ = 1;
};

json hashAnswer(const std::string& hash) { return {{"trackingHash", hash}, {"success", "TRUE"}}; }
json countAnswer(std::vector<std::string> hashes) {
  return {{"count", hashes.size()}, {"trackingDataList", hashes}, {"success", "TRUE"}};
}
const json kSuccess = {{"success", "TRUE"}};
json failure(const std::string& message) {
  return {{"message", message}, {"success", "FALSE"}, {"editions", json::array()}};
}

TEST(TrackingTest, OneRecordStoredAndOrSentWithEveryOutcomeOfItsUpload) {
  struct Case {
    const char* name;
    const char* action;
    json args;
    std::optional<Reply> reply;
    // After the hash answer.
    std::vector<json> laterAnswers;
    std::size_t requests;
    bool stays;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"stored, then sent once and accepted",
       "storeTrackingData",
       json{kRecord},
       kAccepted,
       {kSuccess},
       1,
       false,
       {"success"}},
      {"stored without sending",
       "storeTrackingData",
       json{kRecord, false},
       std::nullopt,
       {},
       0,
       true,
       {}},
      {"sent without storing",
       "sendTrackingData",
       json{kRecord},
       kAccepted,
       {kSuccess},
       1,
       false,
       {"success"}},
      {"refused: is_stored false",
       "storeTrackingData",
       json{kRecord},
       envelope(0, {{"is_stored", false}}),
       {failure("Store not successful.")},
       1,
       true,
       {"success"}},
      {"refused: no is_stored",
       "storeTrackingData",
       json{kRecord, true},
       envelope(0, json::object()),
       {failure("Store not successful.")},
       1,
       true,
       {"success"}},
      {"non-zero code with is_stored removes",
       "storeTrackingData",
       json{kRecord},
       envelope(220, {{"is_stored", false}}),
       {},
       1,
       false,
       {"success"}},
      {"non-zero code without is_stored keeps",
       "storeTrackingData",
       json{kRecord},
       envelope(220, json::object()),
       {},
       1,
       true,
       {"success"}},
      {"null result keeps",
       "storeTrackingData",
       json{kRecord},
       envelope(0, nullptr),
       {},
       1,
       true,
       {"success"}},
      {"transport failure keeps",
       "storeTrackingData",
       json{kRecord},
       Reply{200, "<html>down</html>", "text/html"},
       {},
       1,
       true,
       {"error"}},
      {"answer the envelope rejects is a refusal",
       "storeTrackingData",
       json{kRecord},
       Reply{200, R"({"status":"stored"})"},
       {failure("Store not successful.")},
       1,
       true,
       {"success"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackingScene scene;
    if (c.reply) scene.server.answer("store_tracking_data", *c.reply);
    const auto answers = scene.call(c.action, c.args);
    ASSERT_EQ(answers.size(), 1 + c.laterAnswers.size()) << json(answers);
    const std::string hash = answers[0].value("trackingHash", "");
    EXPECT_EQ(answers[0], hashAnswer(hash));
    EXPECT_EQ(std::vector<json>(answers.begin() + 1, answers.end()), c.laterAnswers);

    const auto sent = scene.sentRecords();
    ASSERT_EQ(sent.size(), c.requests);
    for (const auto& record : sent) EXPECT_EQ(hashOf(record), hash);
    const auto stored = scene.stored();
    EXPECT_EQ(stored.size(), c.stays ? 1u : 0u);
    for (const auto& record : stored) EXPECT_EQ(hashOf(record), hash);

    std::vector<std::string> statuses;
    for (const auto& event : scene.events) statuses.push_back(event["status"]);
    EXPECT_EQ(statuses, c.events);
  }
}

TEST(TrackingTest, RecordsAreStampedCompactJSONWithTheHashOfTheirTime) {
  struct Case {
    json argument;
    json kept;  // members other than the stamps
  };
  std::string deep(100000, '[');
  const Case cases[] = {
      {kRecord, {{"event", "open"}, {"page", 3}}},
      {R"({"tracking_hash":"mine","action_time":1,"x":null})", {{"x", nullptr}}},
      {"not json", json::object()},
      {"[1, 2]", json::object()},
      {"\"text\"", json::object()},
      {deep, json::object()},
      {json{{"as", "object"}}, {{"as", "object"}}},
      {42, json::object()},
  };
  TrackingScene scene;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument.dump().substr(0, 60));
    const std::string text = scene.store(c.argument);
    EXPECT_EQ(text.find_first_of("\n "), std::string::npos);
    json record = json::parse(text);
    const double time = record["action_time"];
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%f", time);
    EXPECT_EQ(record["tracking_hash"], MD5(stamp));
    EXPECT_NEAR(time, static_cast<double>(std::time(nullptr)), 60);
    record.erase("action_time");
    record.erase("tracking_hash");
    EXPECT_EQ(record, c.kept);
  }
  // The file is the array-of-strings archive the original archiver writes.
  const auto bytes = testing::readFile(scene.platform.dataDirectory() / "wip_tracking_store.dat");
  const auto plist = platform::keyed::describePlist(bytes, nullptr);
  ASSERT_TRUE(plist);
  EXPECT_EQ((*plist)["$archiver"], "NSKeyedArchiver");
  EXPECT_EQ((*plist)["$objects"][0], "$null");
  const json& root = (*plist)["$objects"][1];
  EXPECT_EQ(root["NS.objects"].size(), std::size(cases));
  const json& type = (*plist)["$objects"][root["$class"]["CF$UID"].get<int>()];
  EXPECT_EQ(type, (json{{"$classes", {"NSArray", "NSObject"}}, {"$classname", "NSArray"}}));
}

TEST(TrackingTest, AChainSendsOldestFirstUntilTheStoreIsEmpty) {
  TrackingScene scene;
  scene.server.answer("store_tracking_data", kAccepted);
  std::vector<std::string> records;
  for (int i = 0; i < 3; ++i) records.push_back(scene.store(json{{"n", i}}.dump()));
  const std::string h0 = hashOf(records[0]), h1 = hashOf(records[1]), h2 = hashOf(records[2]);

  EXPECT_EQ(scene.call("sendStoredTrackingData", json::array()),
            (std::vector<json>{countAnswer({h0, h1, h2}), countAnswer({h1, h2}), countAnswer({h2}),
                               kSuccess, countAnswer({})}));
  EXPECT_EQ(scene.sentRecords(), records);
  EXPECT_TRUE(scene.stored().empty());
  EXPECT_EQ(scene.events.size(), 3u);

  // Nothing left: the empty count and no request.
  EXPECT_EQ(scene.call("sendStoredTrackingData", json::array()),
            (std::vector<json>{countAnswer({})}));
  EXPECT_EQ(scene.sentRecords().size(), 3u);
  EXPECT_EQ(scene.call("getStoredTrackingData", json::array()),
            (std::vector<json>{countAnswer({})}));
}

TEST(TrackingTest, AHashSendsOnlyItsRecordAndAnUnknownOneTheOldest) {
  TrackingScene scene;
  scene.server.answer("store_tracking_data", kAccepted);
  std::vector<std::string> records;
  for (int i = 0; i < 3; ++i) records.push_back(scene.store(json{{"n", i}}.dump()));
  const std::string h0 = hashOf(records[0]), h1 = hashOf(records[1]), h2 = hashOf(records[2]);

  EXPECT_EQ(scene.call("sendStoredTrackingData", json{h1}),
            (std::vector<json>{countAnswer({h0, h1, h2})}));
  EXPECT_EQ(scene.sentRecords(), (std::vector<std::string>{records[1]}));
  EXPECT_EQ(scene.stored(), (std::vector<std::string>{records[0], records[2]}));

  EXPECT_EQ(scene.call("sendStoredTrackingData", json{"no such hash"}),
            (std::vector<json>{countAnswer({h0, h2})}));
  EXPECT_EQ(scene.sentRecords(), (std::vector<std::string>{records[1], records[0]}));
  EXPECT_EQ(scene.stored(), (std::vector<std::string>{records[2]}));
  EXPECT_EQ(scene.call("getStoredTrackingData", json::array()),
            (std::vector<json>{countAnswer({h2})}));
}

TEST(TrackingTest, NoConnectionToTheChosenServerSendsNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> server;
  };
  const ClosedLoopbackPort closed;
  const Case cases[] = {
      {"nothing listens", closed.url()},
      {"no server chosen", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackingScene scene;
    scene.store(json{{"n", 1}}.dump());
    if (c.server) {
      scene.call("setApplicationSchema", json{"LOCAL", *c.server});
    } else {
      scene.platform.relaunch();
      scene.bridge = BridgeHarness();
    }
    EXPECT_EQ(scene.call("sendStoredTrackingData", json::array()),
              (std::vector<json>{failure("No connection available")}));
    EXPECT_TRUE(scene.sentRecords().empty());
    EXPECT_EQ(scene.stored().size(), 1u);
  }
}

TEST(TrackingTest, ARecordStoredWhileAChainRunsIsKept) {
  TrackingScene scene;
  // The first upload is accepted, every later one refused: the chain ends
  // after removing one record.
  int uploads = 0;
  scene.server.answer("store_tracking_data", [&](const TestWebService::Request&) {
    return ++uploads == 1 ? kAccepted : envelope(0, {{"is_stored", false}});
  });
  scene.store(json{{"n", 1}}.dump());
  const std::string second = scene.store(json{{"n", 2}}.dump());
  const std::string chain = scene.send("sendStoredTrackingData", json::array());
  const std::string late = scene.send("storeTrackingData", json{R"({"n":3})", false});
  scene.settle();

  ASSERT_EQ(scene.answersFor(late).size(), 1u);
  const std::string lateHash = scene.answersFor(late)[0]["trackingHash"];
  const auto stored = scene.stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], second);
  EXPECT_EQ(hashOf(stored[1]), lateHash);
  EXPECT_EQ(scene.answersFor(chain).back(), failure("Store not successful."));
}

// The real file system, with writes that fail as on a full disk while armed.
class FullDisk final : public testing::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  bool full = false;

  bool writeFileAtomically(const fs::path& f, std::string_view bytes, platform::Durability d,
                           Error* e) const override {
    if (full) {
      setError(e, {kPosixErrorDomain, ENOSPC, "No space left on device"});
      return false;
    }
    return FileSystemWrapper::writeFileAtomically(f, bytes, d, e);
  }
};

TEST(TrackingTest, AFullDiskAnswersTheFailureAndKeepsTheFileReadable) {
  TrackingScene scene;
  scene.server.answer("store_tracking_data", kAccepted);
  std::shared_ptr<FullDisk> disk;
  scene.relaunchOn([&disk](PlatformServices& services) {
    disk = std::make_shared<FullDisk>(services.files);
    services.files = disk;
  });

  const std::string kept = scene.store(json{{"n", 1}}.dump());
  disk->full = true;
  const auto refused = scene.call("storeTrackingData", json{R"({"n":2})", false});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["success"], "FALSE");
  EXPECT_EQ(refused[0]["message"], "Error saving tracking data:No space left on device");
  EXPECT_EQ(scene.stored(), (std::vector<std::string>{kept}));

  // An accepted upload whose removal cannot be written keeps the record and
  // ends the chain instead of sending it again.
  EXPECT_EQ(scene.call("sendStoredTrackingData", json::array()),
            (std::vector<json>{countAnswer({hashOf(kept)}),
                               failure("Error saving tracking data:No space left on device")}));
  EXPECT_EQ(scene.sentRecords(), (std::vector<std::string>{kept}));
  EXPECT_EQ(scene.stored(), (std::vector<std::string>{kept}));

  disk->full = false;
  const std::string next = scene.store(json{{"n", 3}}.dump());
  EXPECT_EQ(scene.stored(), (std::vector<std::string>{kept, next}));
}

TEST(TrackingTest, RecordsAreSyncedBeforeTheyAreConfirmedAndAFailedSyncIsAFailure) {
  TrackingScene scene;
  std::shared_ptr<testing::SyncRecordingFileSystem> disk;
  scene.relaunchOn([&disk](PlatformServices& services) {
    disk = std::make_shared<testing::SyncRecordingFileSystem>(services.files);
    services.files = disk;
  });
  const auto file = TrackingStore::trackingDataFilePath(nullptr);
  ASSERT_TRUE(file);

  const std::string kept = scene.store(json{{"n", 1}}.dump());
  EXPECT_TRUE(disk->madeDurable(*file));

  // The record's bytes reach the file, but the disk may never get them: the
  // page hears of a failure, and the store does not count the record.
  disk->failSyncs(EIO);
  const auto refused = scene.call("storeTrackingData", json{R"({"n":2})", false});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["success"], "FALSE");
  const std::string message = refused[0].value("message", "");
  EXPECT_EQ(message.rfind("Error saving tracking data:", 0), 0u) << message;
  EXPECT_NE(message.find(std::strerror(EIO)), std::string::npos) << message;
  EXPECT_EQ(TrackingStore::sharedTrackingStore()->records(), (std::vector<std::string>{kept}));
  EXPECT_EQ(scene.call("getStoredTrackingData", json::array()),
            (std::vector<json>{countAnswer({hashOf(kept)})}));

  // The next write that is synced leaves the file as the store has it.
  disk->failSyncs(0);
  const std::string next = scene.store(json{{"n", 3}}.dump());
  EXPECT_TRUE(disk->madeDurable(*file));
  EXPECT_EQ(scene.stored(), (std::vector<std::string>{kept, next}));
}

// The real file system, whose next write can be armed to wait at its
// start until released and then fail as on a full disk.
class HeldDisk final : public testing::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;

  void holdNextWriteAndFailIt() { gate_.arm(); }
  bool holding() const { return gate_.holding(); }
  void release() { gate_.release(); }
  int writes() const { return writes_; }

  bool writeFileAtomically(const fs::path& f, std::string_view bytes, platform::Durability d,
                           Error* e) const override {
    ++writes_;
    if (gate_.pass()) {
      setError(e, {kPosixErrorDomain, ENOSPC, "No space left on device"});
      return false;
    }
    return FileSystemWrapper::writeFileAtomically(f, bytes, d, e);
  }

 private:
  mutable testing::Gate gate_;
  mutable std::atomic<int> writes_{0};
};

TEST(TrackingTest, RecordsStoredWhileAWriteRunsShareTheNextAndOutliveItsFailure) {
  TrackingScene scene;
  std::shared_ptr<HeldDisk> disk;
  scene.relaunchOn([&disk](PlatformServices& services) {
    disk = std::make_shared<HeldDisk>(services.files);
    services.files = disk;
  });

  const std::string kept = scene.store(json{{"n", 1}}.dump());
  disk->holdNextWriteAndFailIt();
  const std::string failing = scene.send("storeTrackingData", json{R"({"n":2})", false});
  EXPECT_TRUE(scene.loop().runUntil([&] { return disk->holding(); }, std::chrono::seconds(20)));
  // The main loop turns while the write runs.
  const std::string later = scene.send("storeTrackingData", json{R"({"n":3})", false});
  const std::string last = scene.send("storeTrackingData", json{R"({"n":4})", false});
  // Meanwhile only what is on disk counts as stored.
  const std::string whileHeld = scene.send("getStoredTrackingData", json::array());
  disk->release();
  scene.settle();
  EXPECT_EQ(scene.answersFor(whileHeld), (std::vector<json>{countAnswer({hashOf(kept)})}));

  EXPECT_EQ(scene.answersFor(failing),
            (std::vector<json>{failure("Error saving tracking data:No space left on device")}));
  std::vector<std::string> hashes{hashOf(kept)};
  for (const auto& id : {later, last}) {
    const auto answers = scene.answersFor(id);
    ASSERT_EQ(answers.size(), 1u);
    hashes.push_back(answers[0].value("trackingHash", ""));
  }
  std::vector<std::string> stored;
  for (const auto& text : scene.stored()) stored.push_back(hashOf(text));
  EXPECT_EQ(stored, hashes);
  EXPECT_EQ(TrackingStore::sharedTrackingStore()->records(), scene.stored());
  // After the failure and the write that followed: exactly what the file holds.
  EXPECT_EQ(scene.call("getStoredTrackingData", json::array()),
            (std::vector<json>{countAnswer(stored)}));
  // One write for the first record, the failed one, one for both later ones.
  EXPECT_EQ(disk->writes(), 3);
}

// The real file system, whose next read of the tracking store can be armed
// to wait until released.
class HeldRead final : public testing::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;

  void holdNextStoreRead() { gate_.arm(); }
  bool holding() const { return gate_.holding(); }
  void release() { gate_.release(); }

  std::optional<std::string> readFile(const fs::path& file, Error* error) const override {
    // Held at most the gate's bound, so that a store that never reads in
    // the background fails the test instead of hanging it.
    if (file.filename() == "wip_tracking_store.dat") gate_.pass();
    return FileSystemWrapper::readFile(file, error);
  }

 private:
  mutable testing::Gate gate_;
};

TEST(TrackingTest, CallsMadeWhileTheStoreIsReadWaitForItAndLoseNothing) {
  TrackingScene scene;
  scene.server.answer("store_tracking_data", kAccepted);
  const std::vector<std::string> earlier{scene.store(json{{"n", 1}}.dump()),
                                         scene.store(json{{"n", 2}}.dump())};
  // A new launch: the plug-in starts reading the store from the file.
  std::shared_ptr<HeldRead> disk;
  scene.relaunchOn([&disk](PlatformServices& services) {
    disk = std::make_shared<HeldRead>(services.files);
    disk->holdNextStoreRead();
    services.files = disk;
  });
  EXPECT_TRUE(scene.loop().runUntil([&] { return disk->holding(); }, std::chrono::seconds(20)));

  const std::string first = scene.send("storeTrackingData", json{R"({"n":3})", false});
  const std::string chain = scene.send("sendStoredTrackingData", json::array());
  const std::string second = scene.send("storeTrackingData", json{R"({"n":4})", false});
  EXPECT_FALSE(TrackingStore::sharedTrackingStore()->loaded());
  EXPECT_TRUE(scene.answersFor(first).empty());
  // Before the store has read the file, the file tells what is stored.
  const std::string whileRead = scene.send("getStoredTrackingData", json::array());
  EXPECT_EQ(scene.answersFor(whileRead),
            (std::vector<json>{countAnswer({hashOf(earlier[0]), hashOf(earlier[1])})}));
  disk->release();
  scene.settle();

  // The file's records come first, then the calls' in the order made; the
  // chain sends all of them.
  std::vector<std::string> hashes{hashOf(earlier[0]), hashOf(earlier[1])};
  for (const auto& id : {first, second}) {
    const auto answers = scene.answersFor(id);
    ASSERT_EQ(answers.size(), 1u);
    hashes.push_back(answers[0].value("trackingHash", ""));
  }
  std::vector<json> expected;
  for (std::size_t i = 0; i < hashes.size(); ++i)
    expected.push_back(countAnswer({hashes.begin() + i, hashes.end()}));
  expected.push_back(kSuccess);
  expected.push_back(countAnswer({}));
  EXPECT_EQ(scene.answersFor(chain), expected);
  std::vector<std::string> sent;
  for (const auto& record : scene.sentRecords()) sent.push_back(hashOf(record));
  EXPECT_EQ(sent, hashes);
  EXPECT_TRUE(scene.stored().empty());
}

TEST(TrackingTest, ReachabilityAsksAboutTheServersHostAndPort) {
  TestWebService server;
  TestPlatform platform;
  const ClosedLoopbackPort closed;
  struct Case {
    std::string url;
    bool reachable;
  };
  const Case cases[] = {
      {server.baseURL(), true}, {server.baseURL() + "/index.php/ws", true},
      {closed.url(), false},    {"ftp://127.0.0.1:21", false},
      {"not a url", false},     {"http://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<bool> answer;
    int answers = 0;
    reachability().checkServer(c.url, std::chrono::seconds(5), [&](bool reachable) {
      answer = reachable;
      ++answers;
    });
    EXPECT_FALSE(answer) << "answered before returning";
    ASSERT_TRUE(platform.platform().loop->runUntil([&] { return answer.has_value(); },
                                                   std::chrono::seconds(10)));
    EXPECT_EQ(*answer, c.reachable);
    platform.platform().loop->runUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(answers, 1);
  }
}

}  // namespace
}  // namespace vantrel
