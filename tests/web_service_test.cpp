/*
 * Drives the web service requests and the bridge's login, verify and logout actions against a
 * scripted server on this machine, then checks both the form that was sent and the answer that
 * came back. Requests are started directly and report to a recording delegate, or go through the
 * bridge plugin, whose answers are read back as JSON. Nothing completes by itself: callbacks
 * arrive only while a test runs the platform's main loop, so each wait is a loop run with a
 * condition and a time limit. Preferences, the token in memory and the chosen server address carry
 * over from step to step within a test, so the order of steps matters.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "commands/VNTAuthenticationManager.h"
#include "common/MD5.h"
#include "platform/Context.h"
#include "support/BridgeHarness.h"
#include "support/TestWebService.h"
#include "webservice/VNTWebServiceRequests.h"

namespace vantrel {
namespace {

using nlohmann::json;
using testing::BridgeHarness;
using testing::TestPlatform;
using testing::TestWebService;
using Reply = TestWebService::Reply;

// Builds the server's usual answer body. Only code 0 counts as success: envelope(20) gives success
// 0 with code 20. The text is the same for every code, so a test that expects a specific message
// shows that it came from the client's own wording.
json envelope(int code, json result = json::object()) {
  return json{{"success", code == 0 ? 1 : 0},
              {"message", {{"code", code}, {"text", "server words"}}},
              {"result", std::move(result)}};
}

// Binds `socket` to a free port of 127.0.0.1 and answers the port (0 on failure).
int bindToLoopback(int socket) {
  // Zero-initialised, so the port is 0 and bind() lets the system pick a free one; getsockname()
  // then reads back which one it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  // The port is stored in network byte order; callers put it into a URL as a plain number.
  return ntohs(address.sin_port);
}

// Remembers the one callback a request sends.
class RecordingRequestDelegate final : public VNTBaseWebServiceRequestDelegate {
 public:
  void connectionDidFinishLoadingWithResponse(const std::shared_ptr<VNTWebServiceResponse>& r,
                                              VNTBaseWebServiceRequest&) override {
    ++callbacks;
    // Kept apart from `response` because a request may finish with a null response, as the "no
    // result" case below does.
    finished = true;
    response = r;
  }
  void connectionDidFailAfterRetryingWithError(const Error& e, VNTBaseWebServiceRequest&) override {
    ++callbacks;
    error = e;
  }
  void connectionDidFailAfterRetryingSendLocalEditionsWithError(
      const Error& e, VNTBaseWebServiceRequest&) override {
    ++callbacks;
    // Stored apart from `error` so that a test can tell which of the two failure callbacks was
    // used.
    localEditionsError = e;
  }
  int callbacks = 0;
  bool finished = false;
  std::shared_ptr<VNTWebServiceResponse> response;
  std::optional<Error> error;
  std::optional<Error> localEditionsError;
};

// Gives each test its own server, platform and bridge. Members are destroyed in reverse order:
// bridge, platform, then server.
class WebServiceTest : public ::testing::Test {
 protected:
  // Runs after all members are built, so the server's address is already known. Tests that need
  // another address call the same action again.
  WebServiceTest() { bridge.call("setApplicationSchema", json{"LOCAL", server.baseURL()}); }

  platform::MainLoop& loop() { return *platform.platform().loop; }

  // Starts `request` and runs the main loop until its one callback.
  std::shared_ptr<RecordingRequestDelegate> run(
      const std::shared_ptr<VNTBaseWebServiceRequest>& request) {
    auto delegate = std::make_shared<RecordingRequestDelegate>();
    request->setDelegate(delegate);
    request->start();
    // The condition accepts any of the three callbacks, so callers must look at the delegate to
    // see how the request ended.
    EXPECT_TRUE(loop().runUntil([&] { return delegate->callbacks > 0; }, std::chrono::seconds(20)));
    // The condition never holds, so this runs the loop for the full 20 ms. A wrongly repeated
    // callback gets time to arrive and break the count below.
    loop().runUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(delegate->callbacks, 1);
    return delegate;
  }

  // Calls a bridge action and runs the loop until it is answered and the
  // command has been let go.
  json callAsync(const std::string& action, json args = json::array()) {
    // Answers pile up in `sent` over a test, so a new one is recognised by growth from this count.
    const auto before = bridge.delegate->sent.size();
    bridge.plugin->execute([&] {
      platform::InvokedCommand command;
      command.callbackId = "async";
      command.methodName = action;
      command.arguments = std::move(args);
      return command;
    }());
    // Both conditions are needed: a command is still listed just after its answer, and leaving
    // then would let it overlap with the next call.
    EXPECT_TRUE(loop().runUntil(
        [&] {
          return bridge.delegate->sent.size() > before && bridge.plugin->asyncWIPCommands().empty();
        },
        std::chrono::seconds(20)))
        << action;
    EXPECT_EQ(bridge.delegate->sent.size(), before + 1) << action;
    // Without a new answer, back() would be an older call's answer or, on an empty list,
    // undefined. EXPECT_EQ above does not leave the function, so this check must.
    if (bridge.delegate->sent.size() <= before) return nullptr;
    return json::parse(*bridge.delegate->sent.back().result.message);
  }

  // Declared first so that it stops last, after the loader has closed its
  // kept-alive connections.
  TestWebService server;
  TestPlatform platform;
  BridgeHarness bridge;
};

// The expected values are the pairs as they travelled, still escaped. Email and password are
// escaped twice: "@" becomes "%40", whose "%" then becomes "%25", giving "%2540". "~" needs no
// escaping and stays.
TEST_F(WebServiceTest, RequestCarriesTheCommonParametersAndEscapesTwice) {
  // A landscape frame, 844 wide and 390 high. The form is expected to report it upright, with
  // width 390 and height 844.
  platform.platform().device->setFirstWindowFrame(platform::Rect{0, 0, {844, 390}});
  server.answer("user_login", Reply{200, envelope(20).dump()});
  run(std::make_shared<VNTLoginUserWebServiceRequest>("a@b.c", "p&w d~"));
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.path, "/index.php/ws/user_login");
  EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded");
  const auto& pairs = request.pairs;
  EXPECT_EQ(pairs.at("email"), "a%2540b.c");
  EXPECT_EQ(pairs.at("password"), "p%2526w%2520d~");
  EXPECT_EQ(pairs.at("global_application_id"), "77");
  EXPECT_EQ(pairs.at("app_version"), "1.0");
  EXPECT_EQ(pairs.at("display_width"), "390.000000");
  EXPECT_EQ(pairs.at("display_height"), "844.000000");
  EXPECT_EQ(pairs.at("unique_device_id").size(), 36u);
  EXPECT_TRUE(pairs.count("device_name") && pairs.count("system_name") &&
              pairs.count("device_model") && pairs.count("system_version"));
  EXPECT_FALSE(pairs.count("authentication_token"));

  // A token (or a device name) cannot add or change a pair of the form.
  VNTAuthenticationManager::sharedAuthenticationManager()->setUserAuthenticationToken(
      "to ken=+&email=x");
  run(std::make_shared<VNTValidateAuthenticationTokenWebServiceRequest>());
  // The token is escaped once, unlike the email: "=" becomes "%3D", "+" becomes "%2B" and "&"
  // becomes "%26", so the whole text stays one value.
  EXPECT_EQ(server.requests().back().pairs.at("authentication_token"),
            "to%20ken%3D%2B%26email%3Dx");
  EXPECT_FALSE(server.requests().back().pairs.count("email"));
}

TEST_F(WebServiceTest, DownloadRequestSendsIdAndMode) {
  server.answer("download_edition", Reply{200, envelope(0).dump()});
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> sent;
  };
  // Three distinct outcomes: the text "null" is sent as an empty value, no mode leaves the pair
  // out, and other text is escaped twice (space to "%20" to "%2520").
  const Case cases[] = {{"null", ""}, {std::nullopt, std::nullopt}, {"full mode", "full%2520mode"}};
  for (const auto& c : cases) {
    run(std::make_shared<VNTDownloadEditionWebServiceRequest>(-42, c.mode));
    const auto pairs = server.requests().back().pairs;
    EXPECT_EQ(pairs.at("edition_id"), "-42");
    // Maps a missing pair to nullopt, so that it does not compare equal to a pair with an empty
    // value.
    EXPECT_EQ(pairs.count("mode") ? std::optional(pairs.at("mode")) : std::nullopt, c.sent);
  }
}

TEST_F(WebServiceTest, AnswersBecomeResponsesOrFailures) {
  struct Case {
    std::string name;
    Reply reply;
    bool finished;  // else a failure callback
    // Whether the finishing callback carried a non-null response; `code` is compared only then.
    bool response;
    std::int64_t code;
  };
  // What decides is the body, not the HTTP status: a JSON object finishes the request even with
  // status 500, while HTML, an empty body or an array fails it. A null result still gives a
  // response, but a missing result key finishes with none. A missing code reads as 0, and a code
  // sent as text is converted.
  const std::vector<Case> cases = {
      {"code as text",
       {200, R"({"success": 0, "message": {"code": "20"}, "result": {}})"},
       true,
       true,
       20},
      {"no code", {200, R"({"success": 1, "message": {}, "result": {}})"}, true, true, 0},
      {"no message", {200, R"({"success": 1, "result": null})"}, true, true, 0},
      {"no result", {200, R"({"success": 1, "message": {"code": 0}})"}, true, false, 0},
      {"error status with JSON", {500, envelope(100).dump()}, true, true, 100},
      {"HTML", {200, "<html>oops</html>", "text/html"}, false, false, 0},
      {"empty", {200, ""}, false, false, 0},
      {"array", {200, "[1, 2]"}, false, false, 0},
  };
  for (const auto& c : cases) {
    server.answer("validate_authentication_token", c.reply);
    const auto outcome = run(std::make_shared<VNTValidateAuthenticationTokenWebServiceRequest>());
    EXPECT_EQ(outcome->finished, c.finished) << c.name;
    EXPECT_EQ(outcome->response != nullptr, c.response) << c.name;
    if (outcome->response) {
      EXPECT_EQ(outcome->response->message().code(), c.code) << c.name;
    }
    if (!c.finished) {
      ASSERT_TRUE(outcome->error) << c.name;
      EXPECT_FALSE(outcome->error->description.empty()) << c.name;
    }
  }
}

TEST(WebServiceResponseTest, CodeDescriptions) {
  EXPECT_EQ(VNTWebServiceResponseMessage::descriptionForCode(20), "Incorrect username or password");
  EXPECT_EQ(VNTWebServiceResponseMessage::descriptionForCode(220), "Failed to store tracking data");
  EXPECT_EQ(VNTWebServiceResponseMessage::descriptionForCode(80), "Unknown error");
  // Success given as the text "0" must read as false, and a result that is present but null must
  // still give a response.
  const auto response = VNTWebServiceResponse::fromDictionary(
      json{{"success", "0"}, {"message", {{"code", 0}}}, {"result", nullptr}});
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->success());
  EXPECT_TRUE(response->resultDictionary().is_null());
}

TEST_F(WebServiceTest, TransferFailuresReachTheDelegate) {
  // A port that refuses connections: bound once, then closed.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The socket is bound but never listens, and it is closed before use, so connecting to this port
  // is refused.
  const int port = bindToLoopback(probe);
  ::close(probe);
  bridge.call("setApplicationSchema", json{"LOCAL", "http://127.0.0.1:" + std::to_string(port)});
  auto refused = run(std::make_shared<VNTValidateAuthenticationTokenWebServiceRequest>());
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code, platform::kUrlErrorCannotConnectToHost);
  // The available-editions request answers such a failure with the local editions.
  auto editions = run(std::make_shared<VNTGetAvailableEditionsWebServiceRequest>());
  EXPECT_TRUE(editions->localEditionsError);

  // No server chosen yet.
  TestPlatform fresh;
  auto delegate = std::make_shared<RecordingRequestDelegate>();
  auto request = std::make_shared<VNTValidateAuthenticationTokenWebServiceRequest>();
  request->setDelegate(delegate);
  request->start();
  // Even a failure known at once must not call back from inside start(); it arrives through the
  // loop.
  EXPECT_EQ(delegate->callbacks, 0);
  // run() would drive the loop of the fixture's platform, whereas this callback arrives on the
  // loop of `fresh`.
  fresh.platform().loop->runUntil([&] { return delegate->callbacks > 0; }, std::chrono::seconds(5));
  ASSERT_TRUE(delegate->error);
  EXPECT_NE(delegate->error->description.find("No server"), std::string::npos);
}

TEST_F(WebServiceTest, ConnectionResetMidAnswerFails) {
  // A raw server that starts an answer and hangs up; the second announces
  // a length no answer may have, which must not be set aside up front.
  for (const std::string length : {"1000", "100000000000000"}) {
    SCOPED_TRACE(length);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int port = bindToLoopback(listener);
    // Checked before the thread starts: ASSERT leaves the test, and destroying a std::thread that
    // was not joined ends the process.
    ASSERT_GT(port, 0);
    ::listen(listener, 1);
    // The socket already listens, so the client can connect before accept() is reached. Captures
    // are copies, as the thread runs alongside the loop below.
    std::thread peer([listener, length] {
      const int connection = ::accept(listener, nullptr, nullptr);
      char buffer[4096];
      (void)::recv(connection, buffer, sizeof buffer, 0);
      // The body sent is 13 bytes long, so even the smaller announced length of 1000 leaves 987
      // bytes that never come.
      const std::string partial =
          "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n{\"success\": 1";
      (void)::send(connection, partial.data(), partial.size(), 0);
      ::close(connection);
    });
    bridge.call("setApplicationSchema", json{"LOCAL", "http://127.0.0.1:" + std::to_string(port)});
    auto outcome = run(std::make_shared<VNTValidateAuthenticationTokenWebServiceRequest>());
    // Joined before the listener is closed, because the thread uses that socket in accept().
    peer.join();
    ::close(listener);
    EXPECT_TRUE(outcome->error);
  }
}

TEST_F(WebServiceTest, LoginOutcomes) {
  struct Case {
    std::string name;
    Reply reply;
    json expected;
    std::optional<std::string> storedToken;
  };
  const json userResult = {{"user_authentication_token", "TOK"}, {"name", "Ann"}};
  const json noEditions = json::array();
  // The signed-in case must stay last: it stores a token, and the cases before it expect none to
  // be stored. Code 0 alone is not enough to sign in; without a token in the result the login is
  // answered as a failure.
  const std::vector<Case> cases = {
      {"wrong password",
       {200, envelope(20).dump()},
       {{"message", "Incorrect username or password"},
        {"success", "FALSE"},
        {"editions", noEditions}},
       std::nullopt},
      {"code outside the table",
       {200, envelope(80).dump()},
       {{"message", "Unknown error"}, {"success", "FALSE"}, {"editions", noEditions}},
       std::nullopt},
      {"no token in the result",
       {200, envelope(0, {{"name", "Ann"}}).dump()},
       {{"message",
         "The operation couldn\u2019t be completed. (VNTAuthManagerErrorDomain error 1.)"},
        {"success", "FALSE"},
        {"editions", noEditions}},
       std::nullopt},
      {"signed in",
       {200, envelope(0, userResult).dump()},
       {{"user_info", userResult}, {"success", "TRUE"}},
       "TOK"},
  };
  for (const auto& c : cases) {
    server.answer("user_login", c.reply);
    EXPECT_EQ(callAsync("loginUser", json{"ann@example.com", "secret pw"}), c.expected) << c.name;
    EXPECT_EQ(VNTAuthenticationManager::storedAuthenticationToken(), c.storedToken) << c.name;
  }
  // Covers all the logins above, including the one that succeeded, so both the password and the
  // received token had a chance to be logged.
  for (const auto& line : platform.log().lines()) {
    EXPECT_EQ(line.find("secret pw"), std::string::npos) << line;
    EXPECT_EQ(line.find("TOK"), std::string::npos) << line;
  }

  // Unusable arguments answer at once without a request.
  const auto requests = server.requests().size();
  EXPECT_EQ(callAsync("loginUser", json{"only an address"})["success"], "FALSE");
  EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(WebServiceTest, TransferFailureOfALoginReachesThePage) {
  bridge.call("setApplicationSchema", json{"LOCAL", "http://127.0.0.1:1"});
  const json answer = callAsync("loginUser", json{"a@b.c", "pw"});
  EXPECT_EQ(answer["success"], "FALSE");
  // The wording depends on the transfer error, so only its presence is checked.
  EXPECT_FALSE(answer["message"].get<std::string>().empty());
}

TEST_F(WebServiceTest, ValidateAndLogout) {
  // No token in memory: no request at all.
  EXPECT_EQ(callAsync("verifyLogin"), (json{{"message", "No stored auth token to validate"},
                                            {"success", "FALSE"},
                                            {"editions", json::array()}}));
  EXPECT_TRUE(server.requests().empty());

  // Puts the token "T" in memory, which lets the verifyLogin calls below reach the server.
  VNTAuthenticationManager::sharedAuthenticationManager()->processAuthenticationResponseResult(
      json{{"user_authentication_token", "T"}}, nullptr);
  server.answer("validate_authentication_token", Reply{200, envelope(50).dump()});
  EXPECT_EQ(callAsync("verifyLogin")["message"], "Invalid user auth token");
  // With neither message nor result, the answer counts as code 0 and the user info becomes an
  // empty object.
  server.answer("validate_authentication_token", Reply{200, R"({"success": 1})"});
  EXPECT_EQ(callAsync("verifyLogin"), (json{{"user_info", json::object()}, {"success", "TRUE"}}));

  // Keys that belong to a user start with the MD5 of the token. A completed logout removes those
  // and the "VantrelGlobal|" ones; the other three keys must survive.
  const std::string hash = MD5("T");
  for (const auto& key : {std::string("VantrelGlobal|g"), hash + "|42|k", std::string("other"),
                          std::string("vn_user_details"), std::string("vn_current_app_id")})
    preferences().setValue(key, "v");

  // A refused logout removes nothing and answers the result's own keys.
  server.answer("validate_authentication_token",
                Reply{200, envelope(40, {{"reason", "r"}}).dump()});
  // A result with keys of its own is merged into the answer and no message is added. The null
  // result in the next step is what brings in the fixed message.
  EXPECT_EQ(callAsync("logoutUser"),
            (json{{"reason", "r"}, {"success", "FALSE"}, {"editions", json::array()}}));
  server.answer("validate_authentication_token", Reply{200, envelope(40, nullptr).dump()});
  EXPECT_EQ(callAsync("logoutUser")["message"], "Error revoking user auth token");
  EXPECT_TRUE(preferences().value(hash + "|42|k"));

  server.answer("validate_authentication_token", Reply{200, envelope(0).dump()});
  EXPECT_EQ(callAsync("logoutUser"), (json{{"success", "TRUE"}}));
  EXPECT_FALSE(preferences().value("VantrelGlobal|g"));
  EXPECT_FALSE(preferences().value(hash + "|42|k"));
  EXPECT_TRUE(preferences().value("other"));
  EXPECT_TRUE(preferences().value("vn_user_details"));
  EXPECT_TRUE(preferences().value("vn_current_app_id"));
  // The stored token and the one in memory are separate copies; logout clears the stored one.
  EXPECT_FALSE(VNTAuthenticationManager::storedAuthenticationToken());

  // The token in memory stays, so validation still asks the server.
  const auto before = server.requests().size();
  callAsync("verifyLogin");
  EXPECT_EQ(server.requests().size(), before + 1);
}

TEST_F(WebServiceTest, CompletionNoticeComesOneTurnLater) {
  server.answer("validate_authentication_token", Reply{200, envelope(0).dump()});
  // Without a token in memory, verifyLogin would answer without asking the server.
  VNTAuthenticationManager::sharedAuthenticationManager()->setUserAuthenticationToken("T");
  platform::InvokedCommand command;
  command.callbackId = "v";
  command.methodName = "verifyLogin";
  bridge.plugin->execute(command);
  ASSERT_EQ(bridge.plugin->asyncWIPCommands().size(), 1u);
  // 0 means not sampled yet. The sample is 1 plus the number of listed commands, so it is never 0
  // and is taken once, on the first check after the answer.
  std::size_t listedWhenAnswered = 0;
  loop().runUntil(
      [&] {
        if (bridge.delegate->sent.empty()) return false;
        if (listedWhenAnswered == 0)
          listedWhenAnswered = 1 + bridge.plugin->asyncWIPCommands().size();
        return bridge.plugin->asyncWIPCommands().empty();
      },
      std::chrono::seconds(20));
  // 2 is 1 plus the one command still listed. Had the command been dropped together with its
  // answer, the sample would be 1.
  EXPECT_EQ(listedWhenAnswered, 2u) << "still listed right after its answer";
  EXPECT_TRUE(bridge.plugin->asyncWIPCommands().empty());
}

}  // namespace
}  // namespace vantrel
