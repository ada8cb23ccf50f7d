/*
 * Tests the development web service from its clients' side, with a fresh DevServer in nearly every
 * test. Requests reach it through the shell as a child process, through the shell's own request
 * objects in this process, through forms sent by Poster and over raw sockets. Answers are checked
 * as JSON envelopes whose message code is 0 on success; where an answer cannot show the effect,
 * the tests look at the SQLite database, the data folder or the server's log. Most calls need a
 * token from an earlier sign-in, and some tests alter the database or start a second server on
 * kept files, so the order of steps inside a test matters.
 */
#include "support/DevServer.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "VantrelVersion.h"
#include "commands/VNTAuthenticationManager.h"
#include "editions/VNTEdition.h"
#include "editions/VNTFileManagement.h"
#include "platform/Base64.h"
#include "platform/Context.h"
#include "platform/linux/network/LibarchiveUnzipper.h"
#include "support/BridgeHarness.h"
#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "webservice/URLEncoding.h"
#include "webservice/VNTWebServiceRequests.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DevServer;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Both folders belong to the source tree. A test that needs a changed version works on a copy in a
// temporary folder.
const fs::path kSampleApp = fs::path(vantrel::testing::sourceDir()) / "examples" / "sample-app";
const fs::path kSampleEditions = fs::path(vantrel::testing::sourceDir()) / "examples" / "editions";

// A password that only survives the trip if the shell's double escape is
// undone exactly once per layer.
constexpr const char* kAwkwardPassword = "p&s=w+o%25r d@\xc3\xbc~";

// Runs one SQL statement on the server's database and answers the first
// column of each row.
std::vector<std::string> query(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open(database.c_str(), &db) == SQLITE_OK) {
    // The running server uses the same file, so a lock is waited for, up to 5000 ms, instead of
    // failing the statement at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int, char** values, char**) {
          // SQLite hands over a NULL column as a null pointer, which a string cannot be built
          // from. Returning 0 asks for the next row; any other value would stop the statement.
          static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "NULL");
          return 0;
        },
        &rows, nullptr);
  }
  // Called after a failed open as well, because SQLite usually hands out a handle even then and it
  // has to be released.
  sqlite3_close(db);
  return rows;
}

// The sample package, copied, with the development service as its local server.
fs::path packageFor(const TempDir& dir, const std::string& baseURL) {
  const fs::path package = dir / "sample-app";
  fs::copy(kSampleApp, package, fs::copy_options::recursive);
  std::string info = readFile(package / "Info.plist");
  const std::string local = "http://127.0.0.1:8080";
  // The sample must contain this address: if it is not found, `replace` throws and the test stops
  // here, before a shell could be started against the wrong service.
  info.replace(info.find(local), local.size(), baseURL);
  writeFile(package / "Info.plist", info);
  return package;
}

// One session through the bridge, in the order the token's life requires: a refused sign-in, a
// good one, validation, sign-out. The server's log is read last, when all requests have been made.
TEST(DevServerBridgeTest, TheShellSignsInValidatesAndSignsOut) {
  DevServer server({}, {{"VANTREL_DEMO_PASSWORD", kAwkwardPassword}});
  TempDir dir;
  testing::ChildProcess shell(
      {vantrel::testing::shellBinary(), "bridge", "--package",
       packageFor(dir, server.baseURL()).string(), "--library", (dir / "Library").string()},
      dir / "shell.err");
  // Sends one call and answers its envelope, skipping what else the host says.
  const auto call = [&](const std::string& id, const std::string& action, json args) {
    // The bridge takes one JSON object per line, so the newline completes the call.
    shell.write(json{{"id", id}, {"action", action}, {"args", std::move(args)}}.dump() + "\n");
    while (const auto line = shell.readLine()) {
      // With exceptions turned off, a line that is not JSON becomes a discarded value. That is no
      // object, so the line is skipped.
      const json parsed = json::parse(*line, nullptr, false);
      // The envelope travels as a string inside the reply and has to be parsed a second time. The
      // id ties a reply to its call.
      if (parsed.is_object() && parsed.value("id", "") == id)
        return json::parse(parsed["message"].get<std::string>());
    }
    // Reached when the shell gives no further line, for instance because it has ended; its
    // standard error then tells why.
    ADD_FAILURE() << action << " was not answered: " << readFile(dir / "shell.err");
    return json();
  };

  EXPECT_EQ(call("schema", "getApplicationSchema", json::array())["ws_url"], server.baseURL());
  // Close to the real password on purpose: `%25` is already decoded to `%` and the accent is gone.
  // A service that decodes once too often or compares loosely could let it in.
  const json refused = call("wrong", "loginUser", {server.demoEmail(), "p&s=w+o%r d@u~"});
  EXPECT_EQ(refused["success"], "FALSE");
  EXPECT_EQ(refused["message"], "Incorrect username or password");
  const json login = call("login", "loginUser", {server.demoEmail(), kAwkwardPassword});
  EXPECT_EQ(login["success"], "TRUE") << login;
  EXPECT_EQ(login["user_info"]["email"], server.demoEmail());
  EXPECT_EQ(login["user_info"]["user_authentication_token"].get<std::string>().size(), 64u);

  const json validated = call("validate", "verifyLogin", json::array());
  EXPECT_EQ(validated["success"], "TRUE") << validated;
  EXPECT_EQ(validated["user_info"]["email"], server.demoEmail());
  // The token is given out at sign-in; validating it answers the user without repeating it.
  EXPECT_EQ(validated["user_info"].count("user_authentication_token"), 0u);
  EXPECT_EQ(call("logout", "logoutUser", json::array()), (json{{"success", "TRUE"}}));
  EXPECT_EQ(shell.wait(), 0);

  // A line per request, and no secret in any of them.
  const std::string log = server.errorLog();
  EXPECT_NE(log.find("POST /index.php/ws/user_login 200"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /index.php/ws/validate_authentication_token 200"), std::string::npos);
  // Both the refused and the accepted password begin with these characters, so one search covers
  // the two attempts.
  EXPECT_EQ(log.find("p&s"), std::string::npos);
  EXPECT_EQ(log.find(login["user_info"]["user_authentication_token"].get<std::string>()),
            std::string::npos);
}

// Remembers the one callback a request sends.
class Callback final : public VNTBaseWebServiceRequestDelegate {
 public:
  // Like the two failure callbacks, sets `done`, which is what run() waits for. A failure
  // therefore ends the wait as soon as a response does.
  void connectionDidFinishLoadingWithResponse(const std::shared_ptr<VNTWebServiceResponse>& r,
                                              VNTBaseWebServiceRequest&) override {
    done = true;
    response = r;
  }
  void connectionDidFailAfterRetryingWithError(const Error& e, VNTBaseWebServiceRequest&) override {
    done = true;
    error = e;
  }
  // Handled as a plain failure, so run() reports its description like that of the other error
  // callback.
  void connectionDidFailAfterRetryingSendLocalEditionsWithError(
      const Error& e, VNTBaseWebServiceRequest&) override {
    done = true;
    error = e;
  }
  // Says only that a callback came. Success is told by `response`, which both failure callbacks
  // leave null.
  bool done = false;
  std::shared_ptr<VNTWebServiceResponse> response;
  std::optional<Error> error;
};

// The shell's own request objects, in this process, against the service.
class DevServerRequestsTest : public ::testing::Test {
 protected:
  // The members exist before this body runs, so the server's address is known when the bridge is
  // pointed at it.
  DevServerRequestsTest() { bridge.call("setApplicationSchema", json{"LOCAL", server.baseURL()}); }

  // Runs `request` to its callback and answers the response's code and result.
  std::pair<std::int64_t, json> run(const std::shared_ptr<VNTBaseWebServiceRequest>& request) {
    // This local pointer keeps the callback alive until the loop below has finished, however the
    // request holds its delegate.
    auto callback = std::make_shared<Callback>();
    request->setDelegate(callback);
    request->start();
    // The platform's loop is run from here until the callback has come. After 30 seconds the check
    // fails, and the code below still returns a value.
    EXPECT_TRUE(platform.platform().loop->runUntil([&] { return callback->done; },
                                                   std::chrono::seconds(30)));
    // No test expects the code -1, so a caller that checks for 0 fails as well and shows where the
    // request was made.
    if (!callback->response) {
      ADD_FAILURE() << request->requestMethod() << ": "
                    << (callback->error ? callback->error->description : "no response");
      return {-1, nullptr};
    }
    // This is the code inside the service's envelope, not the HTTP status.
    return {callback->response->message().code(), callback->response->resultDictionary()};
  }

  // Hands the login result to the shared authentication manager. The requests made later are given
  // no token of their own, so this has to run before them. A failed assertion leaves only this
  // function, not the test that called it.
  void signIn() {
    const auto [code, result] =
        run(std::make_shared<VNTLoginUserWebServiceRequest>(server.demoEmail(), kAwkwardPassword));
    ASSERT_EQ(code, 0) << result;
    ASSERT_TRUE(VNTAuthenticationManager::sharedAuthenticationManager()
                    ->processAuthenticationResponseResult(result, nullptr));
  }

  // Members are built in this order and destroyed in reverse, so the server is up before the
  // platform and the bridge and outlives them.
  DevServer server{{}, {{"VANTREL_DEMO_PASSWORD", kAwkwardPassword}}};
  testing::TestPlatform platform;
  testing::BridgeHarness bridge;
};

// Follows a download step by step: list the editions, ask for the address of one, fetch it, unpack
// it and compare the pages with their sources.
TEST_F(DevServerRequestsTest, ListsTheEditionsAndServesAPackageTheShellCanUnpack) {
  signIn();
  const auto [listCode, list] = run(std::make_shared<VNTGetAvailableEditionsWebServiceRequest>());
  ASSERT_EQ(listCode, 0) << list;
  std::vector<EditionID> ids;
  for (const auto& item : list["edition_list"]) {
    // Building the shell's own edition object shows that it accepts the item. One that throws is
    // reported with its JSON, and its id is then missing from the list compared below.
    EXPECT_NO_THROW(ids.push_back(VNTEdition(item, std::nullopt).editionID)) << item;
    EXPECT_TRUE(item["application_name"].is_string()) << item;
    const std::string cover = item.value("edition_cover_image", "");
    // Searching backwards from position 0 can match at the start alone, so this means "begins
    // with". The same idiom checks the package's address below.
    EXPECT_EQ(cover.rfind(server.baseURL() + "/covers/", 0), 0u) << item;
  }
  // Vectors compare in order, so the service has to list 101 before 102.
  EXPECT_EQ(ids, (std::vector<EditionID>{101, 102}));

  const auto [code, result] =
      run(std::make_shared<VNTDownloadEditionWebServiceRequest>(101, std::string("null")));
  ASSERT_EQ(code, 0) << result;
  const std::string url = result["edition_url"];
  ASSERT_EQ(url.rfind(server.baseURL() + "/", 0), 0u) << url;

  httplib::Client client(server.baseURL());
  // The client already knows the host, so the base address is cut off and the path, with its
  // leading slash, remains. The check above makes that cut valid.
  const auto package = client.Get(url.substr(server.baseURL().size()));
  ASSERT_TRUE(package);
  EXPECT_EQ(package->status, 200);
  EXPECT_EQ(package->get_header_value("Content-Type"), "application/zip");
  EXPECT_EQ(package->get_header_value("Content-Length"), std::to_string(package->body.size()));
  // Compared with the file on disk, since a matching Content-Length alone would not reveal a body
  // that was cut short together with its header.
  EXPECT_EQ(package->body.size(), fs::file_size(server.dataFolder() / "packages" / "101.zip"));

  TempDir unpacked;
  writeFile(unpacked / "101.zip", package->body);
  Error error;
  // Uses the unzipper of the current platform, the fixture's, so the archive is tested against the
  // shell's own code.
  ASSERT_TRUE(
      Context::current().platform().unzipper->unzip(unpacked / "101.zip", unpacked / "101", &error))
      << error.description;
  for (const char* page : {"page_000.html", "page_001.html", "page_002.html", "css/edition.css"})
    EXPECT_EQ(readFile(unpacked / "101" / page), readFile(kSampleEditions / "101" / page)) << page;
  // The service reads this file to describe the edition, but it has no place in the package.
  EXPECT_FALSE(fs::exists(unpacked / "101" / "edition.json"));

  const auto cover = client.Get("/covers/101.svg");
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->status, 200);
  EXPECT_EQ(cover->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(client.Get("/packages/999.zip")->status, 404);
}

// Checks what a client needs to resume a download: a digest to verify the result, and validators
// that tell whether the part it has still belongs to the same file.
TEST_F(DevServerRequestsTest, PackagesCarryTheirDigestAndAnswerRangesThatStillFit) {
  signIn();
  const auto [code, result] =
      run(std::make_shared<VNTDownloadEditionWebServiceRequest>(101, std::string("null")));
  ASSERT_EQ(code, 0) << result;
  const std::string file = readFile(server.dataFolder() / "packages" / "101.zip");
  unsigned char digest[32];
  unsigned int length = 0;
  // Computed from the file on disk, so the service's value is checked against an independent one.
  // The buffer's 32 bytes are the size of a SHA-256 digest.
  EVP_Digest(file.data(), file.size(), digest, &length, EVP_sha256(), nullptr);
  // The raw bytes are kept because two spellings are needed: hex for the JSON and the ETag, base64
  // for Repr-Digest.
  const std::string raw(reinterpret_cast<char*>(digest), length);
  std::string hex;
  // Two digits keep a leading zero, so byte 10 gives `0a`. The unsigned type matters, as a plain
  // char may be negative and would be printed with a minus sign.
  for (const unsigned char c : raw) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(result["sha256"], hex);
  // This server was started without a signing key, so there is nothing to sign with.
  EXPECT_FALSE(result.contains("signature"));

  httplib::Client client(server.baseURL());
  const auto whole = client.Get("/packages/101.zip");
  ASSERT_TRUE(whole);
  const std::string etag = whole->get_header_value("ETag");
  const std::string date = whole->get_header_value("Last-Modified");
  EXPECT_EQ(etag, "\"" + hex + "\"");
  EXPECT_NE(date.find(" GMT"), std::string::npos) << date;
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole->get_header_value("Repr-Digest"),
            "sha-256=:" + platform::base64Encode(raw) + ":");
  struct Case {
    const char* name;
    std::string ifRange;
    int status;
  };
  // If-Range asks for the part only if the file is still the one named. Either validator from the
  // first answer earns 206; a foreign ETag gets the whole file with 200, so that pieces of two
  // versions are never joined.
  for (const Case& c : std::vector<Case>{{"no If-Range", "", 206},
                                         {"the ETag", etag, 206},
                                         {"the date", date, 206},
                                         {"another version", "\"other\"", 200}}) {
    SCOPED_TRACE(c.name);
    // An open range: everything from offset 100 to the end.
    httplib::Headers headers = {{"Range", "bytes=100-"}};
    // The first row sends no such header at all, which leaves the range unconditional.
    if (!c.ifRange.empty()) headers.emplace("If-Range", c.ifRange);
    const auto part = client.Get("/packages/101.zip", headers);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, c.status);
    if (c.status == 206) {
      EXPECT_EQ(part->body, file.substr(100));
      // The last position is inclusive, hence the minus one: a file of 1000 bytes would give
      // `bytes 100-999/1000`.
      EXPECT_EQ(part->get_header_value("Content-Range"),
                "bytes 100-" + std::to_string(file.size() - 1) + "/" + std::to_string(file.size()));
    } else {
      EXPECT_EQ(part->body, file);
    }
  }
}

// The service signs with the key it made on first use, and the shell of an
// app naming that key installs what it serves; an app naming another key
// installs nothing from it.
TEST(DevServerSigningTest, APackageSignedWithTheAppsKeyInstallsAndNoOtherDoes) {
  TempDir dir;
  const fs::path keyFile = dir / "signing-key.pem";
  std::string key;
  {
    // Lives only in this block. It has to be gone before the later server starts on the same key
    // file, which shows that the key outlasts the process that made it.
    DevServer first({"--signing-key", keyFile.string()});
    key = first.announced("signing public key");
    EXPECT_NE(key.find("(new key in "), std::string::npos) << key;
    // The announcement is the key, a space and a remark. Base64 contains no space, so the first
    // one ends the key.
    key = key.substr(0, key.find(' '));
    EXPECT_EQ(platform::base64Decode(key).value_or("").size(), 32u) << key;
    // The file holds the private key, so its owner alone may read and write it, which is mode
    // 0600.
    EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  DevServer other({"--signing-key", (dir / "other.pem").string()});
  // 32 bytes make 44 base64 characters: ten groups of three bytes give 40, and the two bytes left
  // over give three more and one `=`.
  const std::string otherKey = other.announced("signing public key").substr(0, 44);
  DevServer server({"--signing-key", keyFile.string()},
                   {{"VANTREL_DEMO_PASSWORD", kAwkwardPassword}});
  // The space is part of the comparison, so a longer text that merely begins with the key does not
  // pass.
  EXPECT_EQ(server.announced("signing public key").substr(0, key.size() + 1), key + " ");

  // Both rounds use the same server and differ in the key the app names. Platform and bridge are
  // built anew each time, because the key is among the values the platform is constructed with.
  for (const bool sameKey : {true, false}) {
    SCOPED_TRACE(sameKey ? "the service's key" : "another key");
    auto info = testing::TestPlatform::defaultInfo();
    info["VantrelEditionPublicKey"] = sameKey ? key : otherKey;
    testing::TestPlatform platform(info);
    testing::BridgeHarness bridge;
    VNTFileManagement::createDataDirectory();
    bridge.call("setApplicationSchema", json{"LOCAL", server.baseURL()});
    ASSERT_EQ(
        bridge.call("loginUser", json{server.demoEmail(), kAwkwardPassword}).envelope["success"],
        "TRUE");
    const json answer = bridge.call("downloadEdition", json{101, "null"}).envelope;
    if (sameKey) {
      EXPECT_EQ(answer, (json{{"success", "TRUE"}}));
    } else {
      // Signing in still works with the other key, so the refusal comes from the signature check
      // and not from the service.
      EXPECT_EQ(answer["success"], "FALSE");
      EXPECT_NE(answer["message"].get<std::string>().find("did not match"), std::string::npos)
          << answer;
    }
    // Looks at the disk as well as the answer: after a refusal the edition's first page must not
    // be there.
    EXPECT_EQ(fs::exists(platform.dataDirectory() / "101" / "page_000.html"), sameKey);
  }
}

// Sends one record twice, as a client would that never saw the first answer.
TEST_F(DevServerRequestsTest, KeepsEachTrackingRecordOnce) {
  signIn();
  // The note holds characters with a meaning in forms, a space and a two-byte letter, so wrong
  // escaping anywhere on the way would change the stored text.
  const std::string record = json{{"page", "101/page_000.html"},
                                  {"note", "a&b=c+d %e \xc3\xbc"},
                                  {"action_time", 1765000000.25},
                                  {"tracking_hash", "0123456789abcdef0123456789abcdef"}}
                                 .dump();
  for (int round = 0; round < 2; ++round) {
    const auto [code, result] =
        run(std::make_shared<VNTStoreTrackingDataWebServiceRequest>(record));
    EXPECT_EQ(code, 0) << result;
    // The repeat is answered like the first time, so the client can regard the record as
    // delivered.
    EXPECT_EQ(result, (json{{"is_stored", true}}));
  }
  // One row, equal byte for byte to what was sent: this shows both that the repeat was dropped and
  // that the text was kept as it came.
  EXPECT_EQ(query(server.database(), "SELECT record FROM tracking"),
            std::vector<std::string>{record});
  // The join ties the stored record to the user whose token came with the request.
  EXPECT_EQ(query(server.database(),
                  "SELECT users.email FROM tracking JOIN users ON users.id = tracking.user_id"),
            std::vector<std::string>{server.demoEmail()});
}

// Posts a form built the way the shell builds it: the common parameters
// escaped once, the action's own twice.
struct Poster {
  // Without a token the field is left out altogether, which is not the same as sending a wrong
  // one. The answer is the HTTP status and the parsed body.
  std::pair<int, json> post(const std::string& action, const std::optional<std::string>& token,
                            const std::map<std::string, std::string>& own) {
    std::map<std::string, std::string> form = {{"global_application_id", "1001"},
                                               {"unique_device_id", "device-1"}};
    if (token) form["authentication_token"] = *token;
    // This is the first of the two escapes; URLQueryString adds the second. `p&s` becomes `p%26s`
    // here and `p%2526s` in the body.
    for (const auto& [key, value] : own) form[key] = urlEncodeStrict(value);
    const auto answer = client.Post("/index.php/ws/" + action, URLQueryString(form),
                                    "application/x-www-form-urlencoded");
    // Status 0 stands for no HTTP answer at all, so a lost connection cannot be mistaken for a
    // refusal.
    if (!answer) return {0, nullptr};
    return {answer->status, json::parse(answer->body, nullptr, false)};
  }
  // Public, so that a test can set its timeouts before posting.
  httplib::Client client;
};

// Sends one bad request after another with a good token at hand, then spoils the token and the
// user. Those last steps change the server's state and so come after the table.
TEST(DevServerAnswersTest, RefusalsCarryTheirCodes) {
  DevServer server;
  Poster poster{httplib::Client(server.baseURL())};
  const auto [loginStatus, login] =
      poster.post("user_login", std::nullopt,
                  {{"email", server.demoEmail()}, {"password", server.demoPassword()}});
  ASSERT_EQ(login["message"]["code"], 0) << login;
  const std::string token = login["result"]["user_authentication_token"];

  struct Case {
    const char* what;
    std::string action;
    std::optional<std::string> token;
    std::map<std::string, std::string> form;
    int code;
    // The defaults describe the usual refusal: an empty result under HTTP 200, with the reason in
    // the envelope. The unknown action is the one row with another status.
    json result = json::object();
    int status = 200;
  };
  // A wrong password and an unknown user share code 20, so the answer does not reveal which
  // addresses have an account. A missing field gives 210, and `1x` counts as an unknown edition
  // instead of being read as 1. A bad token gives 50, but 40 when signing out.
  const Case cases[] = {
      {"wrong password", "user_login", {}, {{"email", server.demoEmail()}, {"password", "x"}}, 20},
      {"unknown user", "user_login", {}, {{"email", "no@one.example"}, {"password", "x"}}, 20},
      {"login without password", "user_login", {}, {{"email", server.demoEmail()}}, 210},
      {"unknown token", "validate_authentication_token", "feed", {}, 50},
      {"no token", "validate_authentication_token", {}, {}, 50},
      {"unknown edition", "download_edition", token, {{"edition_id", "999"}}, 30},
      {"edition id not a number", "download_edition", token, {{"edition_id", "1x"}}, 30},
      {"download without edition id", "download_edition", token, {{"mode", ""}}, 210},
      {"download without token", "download_edition", {}, {{"edition_id", "101"}}, 50},
      {"tracking without record", "store_tracking_data", token, {}, 210},
      {"tracking record not an object",
       "store_tracking_data",
       token,
       {{"tracking_data", "[1]"}},
       220,
       {{"is_stored", false}}},
      {"sign out of an unknown token", "user_logout", "feed", {}, 40},
      {"unknown action", "drop_users", token, {}, 100, json::object(), 404},
  };
  for (const auto& c : cases) {
    const auto [status, answer] = poster.post(c.action, c.token, c.form);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(answer["success"], 0) << c.what;
    EXPECT_EQ(answer["message"]["code"], c.code) << c.what << ": " << answer;
    EXPECT_TRUE(answer["message"]["text"].is_string()) << c.what;
    EXPECT_EQ(answer["result"], c.result) << c.what;
  }

  // A revoked token is no longer known; a disabled user cannot sign in.
  EXPECT_EQ(poster.post("user_logout", token, {}).second["message"]["code"], 0);
  EXPECT_EQ(poster.post("validate_authentication_token", token, {}).second["message"]["code"], 50);
  // Changed behind the running server's back, so it has to look the user up again at the next
  // sign-in. The password sent is right, which is why the code is 10 and not 20.
  query(server.database(), "UPDATE users SET disabled = 1");
  EXPECT_EQ(poster
                .post("user_login", std::nullopt,
                      {{"email", server.demoEmail()}, {"password", server.demoPassword()}})
                .second["message"]["code"],
            10);
}

// A token is answered for its lifetime after sign-in and as an unknown token
// after it, whatever the request.
TEST(DevServerAnswersTest, ATokenExpiresAfterItsLifetime) {
  struct Case {
    const char* what;
    // How far the token's creation time is moved back, in place of waiting.
    int ageDays;
    int code;  // what validating the token answers
  };
  // One server run and the tokens tried on it. Case number i belongs to the token of sign-in
  // number i.
  struct Server {
    std::vector<std::string> arguments;
    std::vector<Case> cases;
  };
  // The ages lie on both sides of each limit and never on it, where the seconds the test itself
  // takes could decide the outcome.
  const Server servers[] = {
      {{},
       {{"default lifetime, new", 0, 0},
        {"default lifetime, 29 days old", 29, 0},
        {"default lifetime, 31 days old", 31, 50},
        {"default lifetime, 400 days old", 400, 50}}},
      {{"--token-lifetime-days", "2"},
       {{"two days' lifetime, a day old", 1, 0}, {"two days' lifetime, 3 days old", 3, 50}}},
  };
  for (const auto& setting : servers) {
    DevServer server(setting.arguments);
    Poster poster{httplib::Client(server.baseURL())};
    // Every call adds a token for the same user; earlier ones stay valid beside it. A failed
    // sign-in yields an empty string after the failure is recorded.
    const auto signIn = [&] {
      const auto [status, login] =
          poster.post("user_login", std::nullopt,
                      {{"email", server.demoEmail()}, {"password", server.demoPassword()}});
      EXPECT_EQ(login["message"]["code"], 0) << login;
      return login["result"].value("user_authentication_token", "");
    };
    // All signed in first: a sign-in drops the tokens that have expired.
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < setting.cases.size(); ++i) tokens.push_back(signIn());
    // Picks the row by its place in sign-in order, which holds as long as no token has been
    // removed yet. For 29 days, 29 * 86400 = 2505600 seconds are taken off.
    for (std::size_t i = 0; i < setting.cases.size(); ++i)
      query(server.database(),
            "UPDATE tokens SET created_at = created_at - " +
                std::to_string(setting.cases[i].ageDays * 86400) +
                " WHERE rowid = (SELECT rowid FROM tokens ORDER BY rowid LIMIT 1 OFFSET " +
                std::to_string(i) + ")");

    for (std::size_t i = 0; i < setting.cases.size(); ++i) {
      const Case& c = setting.cases[i];
      SCOPED_TRACE(c.what);
      const bool valid = c.code == 0;
      const auto [status, answer] = poster.post("validate_authentication_token", tokens[i], {});
      EXPECT_EQ(status, 200);
      EXPECT_EQ(answer["message"]["code"], c.code) << answer;
      // A refused token has no email in its result, so the fallback is compared.
      EXPECT_EQ(answer["result"].value("email", ""), valid ? server.demoEmail() : "");
      // The same token on another action, to show that expiry is not a matter of the validating
      // call alone.
      EXPECT_EQ(poster.post("download_edition", tokens[i], {{"edition_id", "101"}})
                    .second["message"]["code"],
                valid ? 0 : 50);
    }
    // Signing out of an expired token finds no one signed in, and the next
    // sign-in drops the expired tokens from the database.
    for (std::size_t i = 0; i < setting.cases.size(); ++i)
      EXPECT_EQ(poster.post("user_logout", tokens[i], {}).second["message"]["code"],
                setting.cases[i].code == 0 ? 0 : 40)
          << setting.cases[i].what;
    // On the first server two tokens were signed out and two have expired. This sign-in removes
    // the expired pair and adds its own, which leaves one row.
    signIn();
    EXPECT_EQ(query(server.database(), "SELECT count(*) FROM tokens"),
              std::vector<std::string>{"1"});
  }
}

// Sends `start` to the server on loopback, then one byte a second of a
// request it never finishes, as a slow or hostile client would. Answers
// whether the server closed the connection before `budget` more bytes went;
// `started` counts down once `start` is sent (or could not be).
bool trickle(int port, const std::string& start, int budget, std::latch& started,
             std::atomic<int>& closed, std::stop_token stop) {
  // The variable hides the function of the same name, which is why the system calls are written
  // with `::`.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each step runs only if the one before it worked. MSG_NOSIGNAL makes a send on a closed
  // connection return an error, where the default signal would end the whole test process.
  const bool sent = socket >= 0 &&
                    ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::send(socket, start.data(), start.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(start.size());
  // Done on failure too; otherwise the test would wait at the latch forever.
  started.count_down();
  bool closedByServer = false;
  // The wait for the server doubles as the pause between bytes.
  for (int left = budget; sent && left > 0 && !stop.stop_requested();) {
    pollfd entry{socket, POLLIN, 0};
    // Returns early when the server sends something or closes. A full second without either is the
    // moment to send the next byte.
    if (::poll(&entry, 1, 1000) > 0) {
      char answer[512];
      // Zero means the server closed and a negative value that the connection broke; both count as
      // cut off. Bytes received, such as an error answer, are read and dropped while the loop
      // waits for the close.
      if (::recv(socket, answer, sizeof answer, 0) <= 0) {
        closedByServer = true;
        break;
      }
    } else if (::send(socket, "a", 1, MSG_NOSIGNAL) == 1) {
      // Only a byte that went out uses up the budget.
      --left;
    }
  }
  if (closedByServer) ++closed;
  if (socket >= 0) ::close(socket);
  return closedByServer;
}

// Clients sending half a request a byte at a time hold the server's workers
// only up to a deadline for the headers or the body, and the workers are
// enough that everyone else is answered in the meantime.
TEST(DevServerSlowClientsTest, SlowClientsAreCutOffAndDoNotHoldUpOthers) {
  DevServer server;
  const int port = std::stoi(server.baseURL().substr(server.baseURL().rfind(':') + 1));
  // Has no line end after `X-Slow: `, so every further byte only lengthens that value and the
  // headers are never complete.
  const std::string headersHalf = "GET /covers/101.svg HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  // Complete headers that promise 1000 bytes of body. The 17 sent here and at most 20 more come
  // nowhere near that, so the server is left waiting for the rest.
  const std::string bodyHalf =
      "POST /index.php/ws/get_available_editions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n"
      "unique_device_id=";
  // Twice the workers cpp-httplib has by default here; the bytes the slow
  // clients would send take far longer than the normal client waits below.
  constexpr int kSlowClients = 16;
  // At about one byte a second, a client gives up by itself after some 20 seconds; the server has
  // to close the connection before that to pass.
  constexpr int kBudget = 20;
  std::latch started(kSlowClients);
  std::atomic<int> closed = 0;
  // One slot per thread, so the writes need no lock. A slot that was never filled differs from one
  // that holds false.
  std::vector<std::optional<bool>> cutOff(kSlowClients);
  {
    // Declared after everything the threads refer to. If an assertion leaves the block early, the
    // destructors request a stop and join, so no thread outlives that data or uses up its whole
    // budget.
    std::vector<std::jthread> slow;
    for (int i = 0; i < kSlowClients; ++i)
      slow.emplace_back([&, i](std::stop_token stop) {
        // Odd clients stall in the body and even ones in the headers, eight of each.
        cutOff[i] = trickle(port, i % 2 ? bodyHalf : headersHalf, kBudget, started, closed, stop);
      });
    // The normal request must not go out until all slow clients have connected and sent their
    // first part.
    started.wait();

    Poster poster{httplib::Client(server.baseURL())};
    // Two seconds are far less than the slow clients' budget, so a request stuck behind them fails
    // here.
    poster.client.set_connection_timeout(std::chrono::seconds(2));
    poster.client.set_read_timeout(std::chrono::seconds(2));
    poster.client.set_write_timeout(std::chrono::seconds(2));
    const auto [status, answer] = poster.post("get_available_editions", std::nullopt, {});
    ASSERT_EQ(status, 200) << "the normal request was not answered";
    EXPECT_EQ(answer["message"]["code"], 0) << answer;
    // Still zero at this point, which shows that the answer came alongside the slow clients and
    // not after a worker had been freed.
    EXPECT_EQ(closed, 0) << "answered only once slow clients were gone";
    // Until the server closes them (a stop is only for a test that ends early).
    for (auto& thread : slow) thread.join();
  }
  // Read after the joins, when no thread can still be writing.
  for (int i = 0; i < kSlowClients; ++i)
    EXPECT_EQ(cutOff[i], true) << "slow client " << i << " sending its "
                               << (i % 2 ? "body" : "headers");
}

// Starts three servers in turn on one data folder and uses the package's write time as the sign of
// whether it was built again.
TEST(DevServerPackagesTest, APackageIsBuiltOnceAndAgainWhenItsFolderChanges) {
  TempDir dir;
  fs::copy(kSampleEditions, dir / "editions", fs::copy_options::recursive);
  const std::vector<std::string> editions = {"--editions", (dir / "editions").string()};
  const fs::path package = dir / "data" / "packages" / "102.zip";
  fs::file_time_type built;
  {
    DevServer first(editions, {}, dir / "data");
    // Read right after the server has started, so packages have to be ready by then, before anyone
    // asks for one.
    built = fs::last_write_time(package);
  }
  {
    DevServer again(editions, {}, dir / "data");
    // An equal time means the second start left the existing file alone.
    EXPECT_EQ(fs::last_write_time(package), built);
  }
  // A page added later (its time set ahead, so no clock granularity hides it).
  writeFile(dir / "editions" / "102" / "page_003.html", "<p>An appendix</p>");
  // Five seconds after the package's own time, so the folder is newer than what was built from it.
  fs::last_write_time(dir / "editions" / "102" / "page_003.html", built + std::chrono::seconds(5));
  DevServer changed(editions, {}, dir / "data");
  EXPECT_GT(fs::last_write_time(package), built);
  TempDir unpacked;
  Error error;
  // The unzipper is used directly, as this test sets up no platform to ask for one.
  ASSERT_TRUE(platform::LibarchiveUnzipper().unzip(package, unpacked.path(), &error))
      << error.description;
  EXPECT_EQ(readFile(unpacked / "page_003.html"), "<p>An appendix</p>");
}

// Runs both programs to their end with settings that make them print something or refuse to start,
// and checks the exit code and the telling part of the output.
TEST(DevServerCommandLineTest, VersionHelpAndBadSettings) {
  TempDir dir;
  // An ordinary file, used below where a data folder is expected.
  writeFile(dir / "a-file", "");
  // The description is cut off, but the page is present, so the JSON is the only thing to complain
  // about.
  writeFile(dir / "broken" / "5" / "edition.json", "{");
  writeFile(dir / "broken" / "5" / "page_000.html", "<p>");
  // The reverse: the description is valid and the first page is missing.
  writeFile(dir / "no-pages" / "6" / "edition.json",
            R"({"edition_orientation": 1, "application_name": "A"})");
  const std::string data = (dir / "data").string();
  struct Case {
    std::vector<std::string> argv;
    int exit;
    std::string out;  // expected on standard output (a part of it)
    std::string err;  // expected on standard error (a part of it)
  };
  // Options refused on the command line end with 105 for a value out of range and 109 for an
  // unknown flag. Settings that are well formed but point at unusable folders end with 1 and a
  // message naming the trouble.
  const Case cases[] = {
      {{vantrel::testing::devserverBinary(), "--version"},
       0,
       std::string(kVantrelVersion) + "\n",
       ""},
      {{vantrel::testing::shellBinary(), "--version"}, 0, std::string(kVantrelVersion) + "\n", ""},
      {{vantrel::testing::devserverBinary(), "--help"},
       0,
       "Example:\n  build/vantrel-devserver --port",
       ""},
      {{vantrel::testing::shellBinary(), "--help"},
       0,
       "Example:\n  build/vantrel-shell run --package",
       ""},
      {{vantrel::testing::devserverBinary(), "--port", "70000"}, 105, "", "--port"},
      {{vantrel::testing::devserverBinary(), "--no-such-flag"}, 109, "", "--no-such-flag"},
      {{vantrel::testing::devserverBinary(), "--token-lifetime-days", "0"},
       105,
       "",
       "--token-lifetime-days"},
      {{vantrel::testing::devserverBinary(), "--data", data, "--editions", (dir / "none").string()},
       1,
       "",
       "none: not a folder"},
      {{vantrel::testing::devserverBinary(), "--data", (dir / "a-file").string()},
       1,
       "",
       "data folder"},
      {{vantrel::testing::devserverBinary(), "--data", data, "--editions",
        (dir / "broken").string()},
       1,
       "",
       "edition.json: not valid JSON"},
      {{vantrel::testing::devserverBinary(), "--data", data, "--editions",
        (dir / "no-pages").string()},
       1,
       "",
       "has no page_000.html"},
  };
  for (const auto& c : cases) {
    // Every row has to make the program end by itself, since the result is there only once it has
    // exited.
    const auto result = testing::runProcess(c.argv, "");
    EXPECT_EQ(result.exitCode, c.exit) << c.argv.back() << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << c.argv.back() << ": " << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << c.argv.back() << ": " << result.err;
  }
}

}  // namespace
}  // namespace vantrel
