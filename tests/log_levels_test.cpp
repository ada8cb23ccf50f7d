/*
 * Feeds a scripted sign-in to the bridge as newline-separated JSON commands and checks, level by
 * level, what reaches its error output while the answers go to standard output. The level comes
 * from a command line option or from VANTREL_LOG_LEVEL, which the tests set in their own process
 * just before a run and clear right after it. A level that is not known has to end the program
 * with exit code 2, whichever of the two ways it came in.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "support/DevServer.h"
#include "support/HostPackage.h"

namespace vantrel {
namespace {

using nlohmann::json;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A sign-in against the development service, with each level: the default
// shows what the shell does without the user's address; debug adds each
// copied file, every argument and whole answers.
TEST(LogLevelsTest, TheDefaultLevelKeepsPersonalDataOutAndDebugShowsEverything) {
  testing::DevServer server;
  // The server is chosen first, since the login that follows has to go to the development server.
  const std::string input =
      json{{"id", "s"}, {"action", "setApplicationSchema"}, {"args", {"LOCAL", server.baseURL()}}}
          .dump() +
      "\n" +
      json{{"id", "l"},
           {"action", "loginUser"},
           {"args", {server.demoEmail(), server.demoPassword()}}}
          .dump() +
      "\n";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* environment;  // VANTREL_LOG_LEVEL, or null
    bool personal;            // the address and whole answers
    bool info;                // "Plugin command: ..."
  };
  // The fourth row settles precedence: the environment says debug and the option says info, so the
  // address must stay out. Had the environment won, it would show up.
  const Case cases[] = {
      {"default", {}, nullptr, false, true},
      {"option debug", {"--log-level", "debug"}, nullptr, true, true},
      {"environment debug", {}, "debug", true, true},
      {"option wins over the environment", {"--log-level", "info"}, "debug", false, true},
      {"warning", {"--log-level", "warning"}, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HostPackage package;
    // A null must not reach setenv, so rows without a value skip the call.
    if (c.environment) setenv("VANTREL_LOG_LEVEL", c.environment, 1);
    const auto result = package.bridge(input, c.arguments);
    // Cleared before any expectation, so that neither the next row nor a later test inherits the
    // level.
    unsetenv("VANTREL_LOG_LEVEL");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Without a login that worked, the checks for absent personal data would pass for the wrong
    // reason.
    EXPECT_TRUE(contains(result.out, "user_info")) << "signed in: " << result.out;
    // Comparing with the flag checks both directions: present when expected, absent otherwise.
    EXPECT_EQ(contains(result.err, server.demoEmail()), c.personal) << result.err;
    EXPECT_EQ(contains(result.err, "Folder = "), c.personal) << result.err;
    EXPECT_EQ(contains(result.err, "File = "), c.personal) << result.err;
    EXPECT_EQ(contains(result.err, "Plugin command: loginUser"), c.info) << result.err;
    EXPECT_FALSE(contains(result.err, server.demoPassword())) << "never, at any level";
  }
}

TEST(LogLevelsTest, AnUnknownLevelIsABadOption) {
  testing::HostPackage package;
  EXPECT_EQ(package.bridge("", {"--log-level", "loud"}).exitCode, 2);
  setenv("VANTREL_LOG_LEVEL", "loud", 1);
  const auto result = package.bridge("");
  unsetenv("VANTREL_LOG_LEVEL");
  EXPECT_EQ(result.exitCode, 2) << result.err;
}

}  // namespace
}  // namespace vantrel
