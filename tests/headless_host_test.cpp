/*
 * Runs the shell program as a separate process, feeds it JSON lines (calls and page loads) as
 * input, and checks the exit code, the JSON lines it prints and its log. Tests on the fixture
 * share one package and one library folder between their launches, which is how they show that
 * stored data or a lock outlives a process. Answers are looked up by the "id" of the call, since
 * scripts and errors are printed between them. Sign-in tests start a local web service and choose
 * it with a first call before `loginUser`. Where a test has to act while the shell is still
 * running, it uses a `ChildProcess` instead of a run to completion.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>

#include "platform/FileURL.h"
#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/HostPackage.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/TestWebService.h"

namespace vantrel {
namespace {

using nlohmann::json;
using testing::HostPackage;
using testing::runProcess;
using testing::TempDir;
using testing::writeFile;

// GoogleTest builds a new fixture object for each test, so a test starts with its own
// `HostPackage`. Tests that need a new package per case inside one test create further
// `HostPackage` objects in their loops.
class HeadlessHostTest : public ::testing::Test, public HostPackage {};

// A copy of the shell in `folder` with its library and none of its modules:
// it finds its library beside it, as an installed one does.
std::filesystem::path shellWithoutModules(const std::filesystem::path& folder) {
  const std::filesystem::path built = testing::shellBinary();
  std::filesystem::create_directories(folder);
  // `copy_file` without options throws if the target exists, so a folder can be filled once. The
  // callers pass different folders, "gated" and "alone".
  std::filesystem::copy_file(built, folder / "vantrel-shell");
  std::filesystem::copy_file(built.parent_path() / "libvantrel.so", folder / "libvantrel.so");
  return folder / "vantrel-shell";
}

// The call that chooses `server` as the shell's server (id "s").
std::string chooseServer(const testing::TestWebService& server) {
  // The outer list becomes an object because its elements are pairs that start with a string;
  // `{"LOCAL", url}` holds two plain strings and so becomes an array. The text has no line end, so
  // callers append "\n" before the next line.
  return json{
      {"id", "s"}, {"action", "setApplicationSchema"}, {"args", {"LOCAL", server.baseURL()}}}
      .dump();
}

// The web service's answer to Ann's sign-in, with `token`.
testing::TestWebService::Reply annSignedIn(const std::string& token) {
  // The "result" object is what the caller of `loginUser` gets back as "user_info"; the sign-in
  // test compares it whole, so a member added here must be added there too.
  return {200, json{{"success", 1},
                    {"message", {{"code", 0}}},
                    {"result", {{"user_authentication_token", token}, {"name", "Ann"}}}}
                   .dump()};
}

TEST_F(HeadlessHostTest, LaunchesLoadsAnswersAndExits) {
  writeFile(library() / "NoCloud" / "VantrelDataDir" / "42" / "page_000.html", "<p>1</p>");
  const auto result = bridge(
      "{\"id\": \"c1\", \"action\": \"getAccessToken\", \"args\": []}\n"
      "this is not json\n"
      "[1, 2]\n"
      "{\"id\": 5, \"action\": \"x\"}\n"
      "{\"load\": \"42/page_000.html\"}\n"
      "{\"id\": \"c2\", \"service\": \"NoSuchService\", \"action\": \"x\"}\n");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // At least seven lines are due: the start page's script, the answers to "c1" and "c2", three
  // errors, and the `overrideLinks` script.
  std::vector<json> lines;
  for (const auto& line : result.outLines()) lines.push_back(json::parse(line));

  // The start page loads first and gets the page-transition script.
  ASSERT_GE(lines.size(), 7u) << result.out;
  ASSERT_TRUE(lines[0].contains("eval")) << result.out;
  EXPECT_NE(lines[0]["eval"].get<std::string>().find("executePendingTransition"),
            std::string::npos);

  std::vector<json> answers(lines.begin() + 1, lines.end());
  // Scans by id, so the order of the answers does not matter. An id that is absent gives a null
  // value, on which the comparison and `contains` below fail as ordinary expectations instead of
  // throwing.
  const auto findById = [&](const std::string& id) {
    for (const auto& line : answers)
      if (line.value("id", json()) == id) return line;
    return json();
  };
  EXPECT_EQ(findById("c2"),
            (json{{"id", "c2"}, {"status", "CLASS_NOT_FOUND"}, {"message", "NoSuchService"}}));
  EXPECT_TRUE(findById("c1").contains("status"));
  int errors = 0;
  bool linkOverride = false;
  for (const auto& line : answers) {
    if (line.contains("error")) ++errors;
    if (line.value("eval", "") == "overrideLinks();") linkOverride = true;
  }
  // The three are the text that is not JSON, the array `[1, 2]`, and the object whose id is the
  // number 5 instead of a string.
  EXPECT_EQ(errors, 3) << result.out;
  EXPECT_TRUE(linkOverride) << result.out;
  EXPECT_TRUE(
      std::filesystem::exists(library() / "NoCloud" / "VantrelDataDir" / "maintenance.html"));
}

TEST_F(HeadlessHostTest, BridgeAnswersAndPersistedDataOutliveTheProcess) {
  // Keeps one answer per id, a later one replacing an earlier one. Lines without an id, such as
  // the start page's script, are dropped.
  const auto answers = [](const testing::ProcessResult& result) {
    std::map<std::string, json> byId;
    for (const auto& line : result.outLines()) {
      const json parsed = json::parse(line);
      if (parsed.contains("id")) byId[parsed["id"]] = parsed;
    }
    return byId;
  };
  // Not const, because `operator[]` on the map is used below: a missing answer is inserted as
  // null, so the comparison with the expected object fails.
  auto first = answers(
      bridge("{\"id\": \"p\", \"action\": \"persistData\", \"args\": [\"Theme\", \"dark\"]}\n"
             "{\"id\": \"u\", \"action\": \"persistData\", \"args\": [\"ÄPFEL|Ü\", 3, true]}\n"
             "{\"id\": \"m\", \"action\": \"getApplicationMode\"}\n"
             "{\"id\": \"s\", \"action\": \"setApplicationSchema\", \"args\": [\"X\", "
             "\"http://evil.example\"]}\n"
             "{\"id\": \"n\", \"action\": \"noSuchAction\"}\n"));
  EXPECT_EQ(first["p"],
            (json{{"id", "p"}, {"status", "OK"}, {"message", nullptr}, {"keepCallback", false}}));
  // "message" is itself JSON text inside a string, so it needs a second parse. Success in it is
  // the string "TRUE" or "FALSE", not a boolean.
  EXPECT_EQ(json::parse(first["m"]["message"].get<std::string>()),
            (json{{"mode", "internal"}, {"success", "TRUE"}}));
  // A refused schema shows up inside the message, while an unknown action, checked next, shows up
  // in the outer "status".
  EXPECT_EQ(json::parse(first["s"]["message"].get<std::string>())["success"], "FALSE");
  EXPECT_EQ(first["n"],
            (json{{"id", "n"}, {"status", "INVALID_ACTION"}, {"message", "noSuchAction"}}));

  // A second process on the same library, so the values can come only from what the first one
  // stored. The second key is spelled differently on purpose: "ÄPFEL|Ü" is found again as
  // "äpfelü", so case is ignored beyond ASCII and the bar does not count. Its value comes back as
  // the number 3, not as text.
  auto second = answers(
      bridge("{\"id\": \"r\", \"action\": \"retrievePersistedData\", \"args\": [\"Theme\"]}\n"
             "{\"id\": \"v\", \"action\": \"retrievePersistedData\", \"args\": [\"äpfelü\", "
             "true]}\n"));
  EXPECT_EQ(json::parse(second["r"]["message"].get<std::string>()),
            (json{{"value_content", "dark"}, {"success", "TRUE"}}));
  EXPECT_EQ(json::parse(second["v"]["message"].get<std::string>()),
            (json{{"value_content", 3}, {"success", "TRUE"}}));
}

TEST_F(HeadlessHostTest, SignsInAgainstARealServerAndWaitsForTheAnswer) {
  testing::TestWebService server;
  server.answer("user_login", annSignedIn("TOKEN-1"));
  const std::string schema = chooseServer(server);
  // The input ends right after the sign-in call, so the shell has to stay alive until the server
  // has replied. If it stopped at the end of its input, `login` would stay null and the
  // `is_object` check would fail.
  const auto result =
      bridge(schema + "\n" +
             R"({"id": "l", "action": "loginUser", "args": ["ann@example.com", "pw"]})"
             "\n");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  json login;
  for (const auto& line : result.outLines())
    if (json::parse(line).value("id", "") == "l") login = json::parse(line);
  ASSERT_TRUE(login.is_object()) << result.out;
  EXPECT_EQ(json::parse(login["message"].get<std::string>()),
            (json{{"user_info", {{"user_authentication_token", "TOKEN-1"}, {"name", "Ann"}}},
                  {"success", "TRUE"}}));
  ASSERT_EQ(server.requests().size(), 1u);
  // The "@" arrives encoded twice: first it becomes "%40", then that "%" becomes "%25", which
  // gives "%2540".
  EXPECT_EQ(server.requests()[0].pairs.at("email"), "ann%2540example.com");
  EXPECT_EQ(result.err.find("TOKEN-1"), std::string::npos) << "the token never reaches the log";
}

// Loading the network services maps a few dozen libraries, which a slow
// disk can stretch: the shell answers calls meanwhile, and the sign-in that
// asked for them goes out once they are there.
TEST_F(HeadlessHostTest, CallsAreAnsweredWhileTheNetworkServicesLoad) {
  const auto folder = dir.path() / "gated";
  const auto gated = shellWithoutModules(folder);
  // The gated module takes the network module's file name beside the copied shell, so it is loaded
  // in that place. The environment below tells it where the gate file and the real module are.
  std::filesystem::copy_file(testing::gatedNetworkModule(), folder / "vantrel-network.so");
  const auto gate = dir.path() / "gate";
  testing::TestWebService server;
  server.answer("user_login", annSignedIn("T"));
  // `ChildProcess` lets the test read answers before it opens the gate. Keep this declared before
  // `openGate`: locals are destroyed in reverse order, so the gate file is written before the
  // shell object goes away, also when an ASSERT returns early. The guard works with a null pointer
  // because a `shared_ptr` given a deleter runs it even then.
  testing::ChildProcess shell(
      {gated.string(), "bridge", "--package", package().string(), "--library", library().string()},
      dir.path() / "shell.err",
      {{"VANTREL_TEST_MODULE_GATE", gate.string()},
       {"VANTREL_TEST_REAL_NETWORK_MODULE",
        (std::filesystem::path(testing::shellBinary()).parent_path() / "vantrel-network.so")
            .string()}});
  // Reads on until the wanted id turns up, or returns null when the output ends. Skipped lines are
  // gone, so ids must be asked for in the order they are expected. The non-throwing parse lets a
  // line that is not JSON be passed over. A sign-in answer counts as a failure while "m" is
  // awaited, but is returned first when "l" itself is asked for.
  const auto answerTo = [&shell](const std::string& id) {
    while (const auto line = shell.readLine()) {
      const json parsed = json::parse(*line, nullptr, false);
      if (parsed.is_object() && parsed.value("id", "") == id) return parsed;
      EXPECT_FALSE(parsed.is_object() && parsed.value("id", "") == "l")
          << "the sign-in answered before its request could go out: " << *line;
    }
    return json();
  };
  shell.write(chooseServer(server) + "\n" +
              R"({"id": "l", "action": "loginUser", "args": ["ann@example.com", "pw"]})" + "\n" +
              R"({"id": "m", "action": "getApplicationMode"})" + "\n");
  // Opened on the way out too: a shell held at the gate could not stop.
  const std::shared_ptr<void> openGate(nullptr, [&gate](void*) { writeFile(gate, ""); });
  // Before the gate opens, the module is still loading.
  const json mode = answerTo("m");
  ASSERT_TRUE(mode.is_object()) << "no answer while the network services load";
  EXPECT_EQ(mode["status"], "OK");
  // The sign-in was written ahead of "m", yet "m" is answered and no request has gone out: the
  // sign-in waits without holding up the calls behind it.
  EXPECT_TRUE(server.requests().empty());

  writeFile(gate, "");
  const json login = answerTo("l");
  ASSERT_TRUE(login.is_object());
  EXPECT_EQ(json::parse(login["message"].get<std::string>()).value("success", ""), "TRUE") << login;
  // The delayed sign-in is sent exactly once after the gate opens, neither lost nor repeated.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(shell.wait(), 0);
}

// Calls after the load of an edition page come from it, and get what
// edition pages get in the window; a page of the package loaded again
// calls everything.
TEST_F(HeadlessHostTest, EditionPagesReadTheStorageButDoNotWriteIt) {
  writeFile(library() / "NoCloud" / "VantrelDataDir" / "42" / "page_000.html", "<p>1</p>");
  // Builds one input line, line end included. Braces passed as `args` become an array even with a
  // single string, so "remove" and "read" send a one-element list.
  const auto call = [](const std::string& id, const std::string& action, const json& args) {
    return json{{"id", id}, {"service", "NativeStorage"}, {"action", action}, {"args", args}}
               .dump() +
           "\n";
  };
  // The position in the input decides which page a call belongs to: "app" comes before the load
  // and counts as the package's page, the four calls after it as the edition page's.
  const auto result =
      bridge(call("app", "setItem", {"current_application_schema_v2", "kept"}) +
             R"({"load": "42/page_000.html"})" + "\n" +
             call("set", "setItem", {"current_application_schema_v2", "http://127.0.0.1:9"}) +
             call("put", "putString", {"vn_launch_page", "x"}) +
             call("remove", "remove", {"current_application_schema_v2"}) +
             call("read", "getItem", {"current_application_schema_v2"}));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::map<std::string, json> byId;
  for (const auto& line : result.outLines()) {
    const json parsed = json::parse(line);
    if (parsed.contains("id")) byId[parsed["id"]] = parsed;
  }
  ASSERT_EQ(byId.size(), 5u) << result.out;
  EXPECT_EQ(byId["app"]["status"], "OK");
  for (const std::string id : {"set", "put", "remove"}) {
    SCOPED_TRACE(id);
    // The refusal is recognised by its text; the status just has to differ from "OK".
    EXPECT_NE(byId[id]["status"], "OK");
    EXPECT_NE(byId[id]["message"].get<std::string>().find("is not available to edition pages"),
              std::string::npos);
  }
  EXPECT_EQ(byId["read"]["status"], "OK");
  // Finding "kept" proves two things: an edition page may read, and the refused `setItem` and
  // `remove` left the stored value alone.
  EXPECT_NE(byId["read"]["message"].get<std::string>().find("kept"), std::string::npos)
      << byId["read"];
}

TEST_F(HeadlessHostTest, CallsAfterAnEditionPageLoadGetTheEditionPagesBridge) {
  writeFile(library() / "NoCloud" / "VantrelDataDir" / "42" / "page_000.html", "<p>1</p>");
  // Stops right after `"id": `, so each use below adds its own id and the closing brace. The same
  // call is thus sent from three pages: the start page, the edition page and `maintenance.html`.
  const std::string schema =
      R"({"action": "setApplicationSchema", "args": ["LOCAL", "http://127.0.0.1:9"], "id": )";
  const auto result =
      bridge(schema + "\"app\"}\n" + R"({"load": "42/page_000.html"})" + "\n" + schema +
             "\"edition\"}\n" + R"({"id": "mode", "action": "getApplicationMode"})" + "\n" +
             R"({"load": "maintenance.html"})" + "\n" + schema + "\"again\"}\n");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::map<std::string, json> byId;
  for (const auto& line : result.outLines()) {
    const json parsed = json::parse(line);
    if (parsed.contains("id"))
      byId[parsed["id"]] = json::parse(parsed["message"].get<std::string>());
  }
  ASSERT_EQ(byId.size(), 4u) << result.out;
  EXPECT_EQ(byId["app"], (json{{"success", "TRUE"}}));
  EXPECT_EQ(byId["edition"],
            (json{{"message", "setApplicationSchema is not available to edition pages."},
                  {"success", "FALSE"},
                  {"editions", json::array()}}));
  // `getApplicationMode` was sent from the edition page as well, so the refusal depends on the
  // action and not just on the page.
  EXPECT_EQ(byId["mode"]["success"], "TRUE");
  EXPECT_EQ(byId["again"], (json{{"success", "TRUE"}}));
  EXPECT_NE(result.err.find("Refused setApplicationSchema to the page file://"), std::string::npos)
      << result.err;
}

// A shell whose modules are not beside it (a broken installation): the
// headless host still launches and answers; a call that needs the network
// fails without reaching the server, and `run` says what is missing.
TEST_F(HeadlessHostTest, WithoutItsModulesTheShellAnswersFailuresAndNeverCrashes) {
  const auto alone = shellWithoutModules(dir.path() / "alone");
  testing::TestWebService server;
  const std::string schema = chooseServer(server);
  // Started through `runProcess` with a full command line because the program is the copy in
  // "alone".
  const auto result = runProcess(
      {alone.string(), "bridge", "--package", package().string(), "--library", library().string()},
      schema + "\n" + R"({"id": "l", "action": "loginUser", "args": ["ann@example.com", "pw"]})" +
          "\n" + R"({"id": "m", "action": "getApplicationMode"})" + "\n");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::map<std::string, json> byId;
  for (const auto& line : result.outLines()) {
    const json parsed = json::parse(line);
    if (parsed.contains("id")) byId[parsed["id"]] = parsed;
  }
  ASSERT_TRUE(byId.count("l")) << result.out;
  EXPECT_NE(byId["l"]["message"].get<std::string>().find("\"FALSE\""), std::string::npos)
      << byId["l"];
  EXPECT_EQ(byId["m"].value("status", ""), "OK") << result.out;
  // The server was running and had been chosen, so an empty list shows that the sign-in failed
  // inside the shell.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_NE(result.err.find("no network services"), std::string::npos) << result.err;

  const auto window =
      runProcess({alone.string(), "run", "--package", package().string(), "--library",
                  library().string(), "--screenshot", (dir.path() / "shot.png").string()},
                 "");
  // Exit code 1 is a host that could not start, distinct from 2 for a bad command line or package
  // and 3 for a library in use.
  EXPECT_EQ(window.exitCode, 1);
  EXPECT_NE(window.err.find("no window host"), std::string::npos) << window.err;
}

// Answers of one run, by call id; lines without an id under "".
std::multimap<std::string, json> answersById(const testing::ProcessResult& result) {
  // A multimap keeps repeated ids, so `count(id) == 1` also catches a call answered twice. Entries
  // with equal keys stay in the order they were inserted, and the matching of errors to cases
  // relies on that.
  std::multimap<std::string, json> byId;
  for (const auto& line : result.outLines()) {
    const json parsed = json::parse(line);
    byId.emplace(parsed.value("id", ""), parsed);
  }
  return byId;
}

// Depth 3 gives `[[[]]]`. The text is balanced, valid JSON, so its depth is the one thing that can
// get it refused.
std::string deeplyNested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Ends with a line end, so it can be put in front of other input. `expectThemeKept` checks the
// same key and value in a later launch; change them together.
std::string persistTheme() {
  return R"({"id": "keep", "action": "persistData", "args": ["Theme", "dark"]})"
         "\n";
}

// Launches one more shell on the host's library, so it has to run after the process that stored
// the theme has ended. A failing ASSERT here leaves this helper only, and the calling test goes
// on.
void expectThemeKept(HostPackage& host) {
  const auto result =
      host.bridge(R"({"id": "r", "action": "retrievePersistedData", "args": ["Theme"]})"
                  "\n");
  const auto answers = answersById(result);
  ASSERT_EQ(answers.count("r"), 1u) << result.out;
  EXPECT_EQ(json::parse(answers.find("r")->second["message"].get<std::string>()),
            (json{{"value_content", "dark"}, {"success", "TRUE"}}));
}

TEST_F(HeadlessHostTest, HostileLinesAreRefusedAndTheHostGoesOn) {
  const std::string call = R"({"id": "c", "action": "getApplicationMode"})";
  struct Case {
    std::string name;
    std::string line;
    std::string mentioned;
  };
  // 1e400 lies beyond the largest double, about 1.8e308. In the NUL case both halves are valid
  // calls with the id "c", so an answer to "c" would mean that a part of the line had been run.
  // Adding a case needs no other change, as the counts below come from the array.
  const Case cases[] = {
      {"number beyond a double", "[1e400]", "not JSON"},
      {"such a number in the arguments",
       R"({"id": "n", "action": "persistData", "args": ["Theme", 1e400]})", "not JSON"},
      {"20,000 nested arrays", deeplyNested(20000), "nested too deeply"},
      {"nested arguments",
       R"({"id": "d", "action": "persistData", "args": ["Theme", )" + deeplyNested(20000) + "]}",
       "nested too deeply"},
      {"NUL byte between two calls", call + std::string(1, '\0') + call, "NUL"},
      {"invalid UTF-8", "{\"id\": \"\xff\", \"action\": \"x\"}", "not JSON"},
      {"unterminated", R"({"id": "u", "args": [[[)", "not JSON"},
      {"longer than a line may be", "[\"" + std::string(9 * 1024 * 1024, 'a') + "\"]",
       "bytes long"},
  };
  std::string input = persistTheme();
  // Follows each hostile line with an ordinary call, "after0", "after1" and so on, which shows
  // that reading picks up again at the next line.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    input += cases[i].line + "\n" + R"({"id": "after)" + std::to_string(i) +
             R"(", "action": "getApplicationMode"})" + "\n";
  const auto result = bridge(input);
  EXPECT_EQ(result.exitCode, 0) << result.err.substr(0, 2000);
  const auto answers = answersById(result);

  // One error per hostile line, in order, and the call after each answered.
  std::vector<std::string> errors;
  // Error lines without an id share the key "" and keep their output order there, which is what
  // lets `errors[i]` be compared with `cases[i]`. The size check that follows also guards that
  // indexing.
  for (const auto& [id, line] : answers)
    if (line.contains("error")) errors.push_back(line["error"]);
  ASSERT_EQ(errors.size(), std::size(cases)) << result.out.substr(0, 4000);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NE(errors[i].find(cases[i].mentioned), std::string::npos)
        << cases[i].name << ": " << errors[i];
    EXPECT_EQ(answers.count("after" + std::to_string(i)), 1u) << cases[i].name;
  }
  EXPECT_EQ(answers.count("c"), 0u) << "nothing after a NUL byte runs";
  // 256 KiB is far below the 9 MiB line in the input, so a log that quoted that line in full would
  // fail here.
  EXPECT_LT(result.err.size(), 256u * 1024) << "the log never carries a whole line";
  expectThemeKept(*this);
}

// Web content writes preferences the shell itself reads at sign-in.
TEST_F(HeadlessHostTest, HostilePreferenceValuesDoNotStopLaterLaunches) {
  testing::TestWebService server;
  server.answer("user_login", annSignedIn("T"));
  const std::string schema = chooseServer(server) + "\n";
  const std::string login =
      R"({"id": "l", "action": "loginUser", "args": ["ann@example.com", "pw"]})"
      "\n";
  // The third value needs `std::string` to carry its NUL byte: the text before the byte is valid
  // JSON, the text after it is not.
  const std::string values[] = {
      R"({"appId":1e400})",
      R"({"appId":)" + deeplyNested(50000) + "}",
      std::string(R"({"appId":1})") + '\0' + "]]]",
      R"({"appId":[)",
  };
  for (const auto& value : values) {
    // A new host per value, so one stored value cannot affect the next round. The theme stored
    // beside it shows that a bad value does not cost the other data.
    HostPackage host;
    // `dump()` escapes the quotes and the NUL byte, so the line itself is valid JSON and the
    // broken text first matters when the stored value is parsed.
    const std::string store = json{{"id", "w"},
                                   {"service", "NativeStorage"},
                                   {"action", "setItem"},
                                   {"args", {"vn_current_app_id", value}}}
                                  .dump() +
                              "\n";
    const auto written = host.bridge(persistTheme() + store);
    ASSERT_EQ(written.exitCode, 0) << written.err.substr(0, 2000);
    // Twice: the value is still stored after the first launch read it.
    for (int launch = 0; launch < 2; ++launch) {
      const auto result = host.bridge(schema + login);
      EXPECT_EQ(result.exitCode, 0) << value.substr(0, 40) << ": " << result.err.substr(0, 2000);
      const auto answers = answersById(result);
      ASSERT_EQ(answers.count("l"), 1u) << value.substr(0, 40) << ": " << result.out;
      EXPECT_EQ(json::parse(answers.find("l")->second["message"].get<std::string>())["success"],
                "TRUE");
    }
    expectThemeKept(host);
  }
}

TEST_F(HeadlessHostTest, HostileServerAnswersFailTheCallOnly) {
  // A complete answer on its own. With a NUL byte and extra text behind it, the sign-in must still
  // fail, so reading up to the NUL byte and accepting that part is not enough.
  const std::string valid = json{{"success", 1},
                                 {"message", {{"code", 0}}},
                                 {"result", {{"user_authentication_token", "T"}}}}
                                .dump();
  const std::string huge = R"({"success":1,"message":{"code":0},"result":{"pad":")" +
                           std::string(20 * 1024 * 1024, 'x') + "\"}}";
  struct Case {
    std::string name;
    testing::TestWebService::Reply reply;
  };
  // The same 20 MiB body without a length announced up front, so its size shows only while the
  // chunks arrive.
  testing::TestWebService::Reply chunkedHuge{200, huge};
  chunkedHuge.chunked = true;
  const Case cases[] = {
      {"number beyond a double",
       {200, R"({"success":1,"message":{"code":0},"result":{"user_authentication_token":1e400}})"}},
      {"50,000 nested arrays",
       {200, R"({"success":1,"message":{"code":0},"result":)" + deeplyNested(50000) + "}"}},
      {"NUL byte after the answer", {200, valid + std::string(1, '\0') + "garbage"}},
      {"20 MB with a length", {200, huge}},
      {"20 MB in chunks", chunkedHuge},
  };
  for (const auto& c : cases) {
    testing::TestWebService server;
    server.answer("user_login", c.reply);
    HostPackage host;
    const std::string schema = chooseServer(server);
    const auto result =
        host.bridge(persistTheme() + schema + "\n" +
                    R"({"id": "l", "action": "loginUser", "args": ["ann@example.com", "pw"]})"
                    "\n"
                    R"({"id": "m", "action": "getApplicationMode"})"
                    "\n");
    EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.err.substr(0, 2000);
    const auto answers = answersById(result);
    ASSERT_EQ(answers.count("l"), 1u) << c.name << ": " << result.out.substr(0, 2000);
    EXPECT_EQ(json::parse(answers.find("l")->second["message"].get<std::string>())["success"],
              "FALSE")
        << c.name;
    // The call after the failed sign-in is answered too: a bad reply ends that one call, not the
    // host.
    EXPECT_EQ(answers.count("m"), 1u) << c.name;
    EXPECT_LT(result.err.size(), 256u * 1024) << c.name << ": the log never carries the answer";
    expectThemeKept(host);
  }
}

TEST_F(HeadlessHostTest, RejectsAPackageThatIsNotOne) {
  struct Case {
    std::string remove;
    std::string mentioned;
  };
  // The empty name stands for the package itself: appending "" to a path just adds a separator, so
  // `remove_all` deletes the whole folder.
  const Case cases[] = {{"Info.plist", "Info.plist"}, {"www", "www"}, {"", "does not exist"}};
  for (const auto& c : cases) {
    HostPackage fresh;
    std::filesystem::remove_all(fresh.package() / c.remove);
    const auto result = fresh.bridge("");
    EXPECT_EQ(result.exitCode, 2) << c.remove;
    EXPECT_NE(result.err.find(c.mentioned), std::string::npos) << result.err;
    // No output at all means that the package was rejected before the start page's script could be
    // printed.
    EXPECT_TRUE(result.out.empty());
  }
}

TEST(HeadlessHostOptionsTest, EveryBadCommandLineExitsTwoAndHelpZero) {
  // Pairs of arguments and expected exit code. "bridge" alone exits 2 because it lacks its
  // options, while "bridge --help" exits 0, so help is served before required options are checked.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 2},
      {{"bridge"}, 2},
      {{"run"}, 2},
      {{"bridge", "--package", "x", "--no-such-option"}, 2},
      {{"bridge", "--package", "x", "--linger-ms", "-5"}, 2},
      {{"launch"}, 2},
      {{"--help"}, 0},
      {{"bridge", "--help"}, 0},
      {{"--version"}, 0},
  };
  for (const auto& [args, code] : cases) {
    std::vector<std::string> argv{testing::shellBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = testing::runProcess(argv, "");
    EXPECT_EQ(result.exitCode, code) << json(args).dump() << ": " << result.err;
  }
}

TEST_F(HeadlessHostTest, OneShellPerLibraryUntilTheFirstEndsEvenByKill) {
  // `bridge` and `run` get the same package and library, so the two differ in the host alone.
  const auto argvFor = [&](const std::string& host) {
    return std::vector<std::string>{vantrel::testing::shellBinary(),
                                    host,
                                    "--package",
                                    package().string(),
                                    "--library",
                                    library().string()};
  };
  // An earlier holder's note, longer than any process number: the new
  // holder's note must replace it whole.
  testing::writeFile(library() / ".vantrel-shell.lock", "123456789012345\n");
  {
    testing::ChildProcess first(argvFor("bridge"), "/dev/null");
    // Its first line comes after the launch: it holds the library by then.
    ASSERT_TRUE(first.readLine());
    // Compared whole, so leftovers of the old note would show. Writing "4321\n" over its first
    // five bytes without shortening the file would leave "6789012345\n" behind it.
    EXPECT_EQ(testing::readFile(library() / ".vantrel-shell.lock"),
              std::to_string(first.pid()) + "\n");
    // Both hosts have to respect the same lock, whichever of them holds it, and the message names
    // the process that does.
    for (const std::string host : {"bridge", "run"}) {
      const auto second = runProcess(argvFor(host), "");
      EXPECT_EQ(second.exitCode, 3) << host << ": " << second.err;
      EXPECT_NE(second.err.find("is in use by another shell (process " +
                                std::to_string(first.pid()) + ")."),
                std::string::npos)
          << second.err;
      EXPECT_TRUE(second.out.empty()) << second.out;
    }
    // The lock file unlinked under the running shell frees nothing.
    std::filesystem::remove(library() / ".vantrel-shell.lock");
    // With the file gone, a newcomer can create and lock a new one at the same path, so a lock on
    // that file alone would let it in.
    const auto sidestepping = runProcess(argvFor("bridge"), "");
    EXPECT_EQ(sidestepping.exitCode, 3) << sidestepping.err;
    EXPECT_NE(sidestepping.err.find("is in use by another shell"), std::string::npos);
    ::kill(first.pid(), SIGKILL);
    // SIGKILL cannot be caught, so the shell gets no chance to clean up; the library has to become
    // free merely because the process ended. The signal is number 9 on Linux, which makes this
    // 137.
    EXPECT_EQ(first.wait(), 128 + SIGKILL);
  }
  const auto after = bridge("{\"id\": \"c1\", \"action\": \"getAccessToken\", \"args\": []}\n");
  EXPECT_EQ(after.exitCode, 0) << after.err;
  // Searches the raw text, so it depends on answers being printed without spaces after the colon.
  EXPECT_NE(after.out.find("\"id\":\"c1\""), std::string::npos) << after.out;
}

}  // namespace
}  // namespace vantrel
