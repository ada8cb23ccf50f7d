/*
 * Runs the shell's create command as a separate process and judges the result by its exit code,
 * its output and the files it leaves. The first test carries one new package through its whole
 * life: it is created, inspected, checked, pointed at a development server and then driven through
 * the bridge command, with one JSON request on each input line. Those steps build on each other,
 * since the settings text read after creation is the text later rewritten with the server's
 * address. The second test gives create unusable arguments and makes sure that nothing on disk was
 * changed or added.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/BuildPaths.h"
#include "support/DevServer.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::runProcess;
using testing::shellBinary;
using testing::TempDir;

// A new package, pointed at a development service on a free port (the
// package names port 8080), answers a sign-in and lists the editions at
// once, and passes its own check and type check.
TEST(CreatePackageTest, ANewPackageRunsAgainstTheDevelopmentService) {
  TempDir dir;
  const fs::path package = dir.path() / "my-reader";
  const auto created = runProcess(
      {shellBinary(), "create", package.string(), "--id", "org.example.reader", "--name", "Reader"},
      "");
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_NE(created.out.find("vantrel-devserver --port 8080\n"), std::string::npos) << created.out;
  EXPECT_NE(created.out.find("vantrel-shell run --dev --package " + package.string()),
            std::string::npos)
      << created.out;

  const std::string info = testing::readFile(package / "Info.plist");
  EXPECT_NE(info.find("<string>org.example.reader</string>"), std::string::npos);
  EXPECT_NE(testing::readFile(package / "www" / "maintenance.html").find("<title>Reader</title>"),
            std::string::npos);
  const std::string readme = testing::readFile(package / "README.md");
  // Each setting must be both present in the property list and named in the README between
  // backquotes, so a key added to one without the other fails here.
  for (const std::string key :
       {"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion",
        "CFGlobalApplicationID", "VantrelLocalServerURL", "VantrelStagingServerURL",
        "VantrelReleaseServerURL", "VantrelBridgeObjectName", "VantrelBridgeReadyEvent",
        "VantrelEditionPageCommands", "VantrelEditionPageOrigins"}) {
    EXPECT_NE(info.find("<key>" + key + "</key>"), std::string::npos) << key;
    EXPECT_NE(readme.find("`" + key + "`"), std::string::npos) << "the README explains " << key;
  }
  // The client and its declarations are the shell's own.
  for (const char* file : {"vantrel-client.js", "vantrel-client.d.ts"})
    EXPECT_EQ(testing::readFile(package / "www" / "js" / file),
              testing::readFile(fs::path(testing::sourceDir()) / "examples" / "sample-app" / "www" /
                                "js" / file))
        << file;

  const auto check = runProcess({shellBinary(), "check", "--package", package.string()}, "");
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_NE(check.out.find("no problems found"), std::string::npos) << check.out;
  // The type check runs only where the compiler is installed at this path; elsewhere the test
  // passes without it.
  if (fs::exists("/usr/bin/tsc")) {
    const auto typed = runProcess({"/usr/bin/tsc", "-p", package.string()}, "");
    EXPECT_EQ(typed.exitCode, 0) << typed.out << typed.err;
  }

  testing::DevServer server;
  // The text read earlier is written back with the address of port 8080 replaced wherever it
  // occurs. The stream is a temporary, so the file is flushed and closed at the end of this
  // statement, before the shell reads it.
  std::ofstream(package / "Info.plist", std::ios::trunc)
      << std::regex_replace(info, std::regex("http://127\\.0\\.0\\.1:8080"), server.baseURL());
  // Nested braces become a JSON object when every element is a pair that starts with a string;
  // otherwise they become an array. The email and password are two plain strings, so they form an
  // array of arguments.
  const std::string input =
      json{{"id", "schema"}, {"action", "getApplicationSchema"}, {"args", json::array()}}.dump() +
      "\n" +
      json{{"id", "login"},
           {"action", "loginUser"},
           {"args", {server.demoEmail(), server.demoPassword()}}}
          .dump() +
      "\n" + json{{"id", "editions"}, {"action", "queryEditionInformation"}, {"args", {1}}}.dump() +
      "\n";
  const auto run = runProcess({shellBinary(), "bridge", "--package", package.string(), "--library",
                               (dir.path() / "Library").string()},
                              input);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::map<std::string, json> answers;
  // Lines without an id are passed over, and the rest are filed by id, so the checks do not depend
  // on the order of the answers.
  for (const auto& line : run.outLines()) {
    const json parsed = json::parse(line);
    if (parsed.contains("id")) answers[parsed["id"]] = parsed;
  }
  // This must stop the test on a wrong count, because operator[] on the map would quietly add an
  // empty answer for a missing id.
  ASSERT_EQ(answers.size(), 3u) << run.out;
  for (const auto& [id, answer] : answers)
    EXPECT_EQ(answer["status"], "OK") << id << ": " << answer;
  // The message is itself JSON text inside the JSON answer, hence the second parse.
  EXPECT_EQ(json::parse(answers["schema"]["message"].get<std::string>())["ws_url"],
            server.baseURL());
  EXPECT_FALSE(json::parse(answers["editions"]["message"].get<std::string>())["editions"].empty());
  EXPECT_TRUE(fs::exists(dir.path() / "Library" / "NoCloud" / "VantrelDataDir" / "js" / "app.js"));
}

TEST(CreatePackageTest, RefusesAFolderInUseAndNamesThatCannotBeUsed) {
  TempDir dir;
  testing::writeFile(dir.path() / "taken" / "notes.txt", "mine");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* said;
  };
  // Each case pairs the arguments after "create" with a fragment the error output must contain.
  // For a bad option that fragment is just the option's name, so the wording may change freely.
  const Case cases[] = {
      {"folder in use", {(dir.path() / "taken").string()}, "is not an empty folder"},
      {"identifier with a slash", {(dir.path() / "a").string(), "--id", "../x"}, "--id"},
      {"name with markup", {(dir.path() / "b").string(), "--name", "<b>x</b>"}, "--name"},
      {"no folder", {}, "DIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {shellBinary(), "create"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto result = runProcess(argv, "");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
  }
  // A refusal must come before any writing: the folder in use keeps its file, and the folders
  // named beside a bad identifier or name are not created.
  EXPECT_EQ(testing::readFile(dir.path() / "taken" / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_FALSE(fs::exists(dir.path() / "b"));
}

}  // namespace
}  // namespace vantrel
