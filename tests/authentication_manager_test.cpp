/*
 * Checks where the authentication token comes from, where it is kept and which source wins. Each
 * test drives the manager and the preferences on a test platform, and relaunches it where state
 * must be read afresh. The private store, the manager's own token and the preferences are checked
 * separately, since they can disagree.
 */
#include <gtest/gtest.h>

#include "commands/VNTAuthenticationManager.h"
#include "platform/Context.h"
#include "support/TestPlatform.h"

namespace vantrel {
namespace {

using nlohmann::json;
using testing::TestPlatform;

class AuthenticationManagerTest : public ::testing::Test {
 protected:
  // Asked for anew at each use, so that no test holds on to a manager from before a relaunch.
  std::shared_ptr<VNTAuthenticationManager> manager() {
    return VNTAuthenticationManager::sharedAuthenticationManager();
  }
  TestPlatform platform;
};

TEST_F(AuthenticationManagerTest, SignInKeepsTheTokenPrivately) {
  Error error;
  EXPECT_FALSE(manager()->processAuthenticationResponseResult(json{{"user", "ann"}}, &error));
  EXPECT_EQ(error.domain, kAuthManagerErrorDomain);
  EXPECT_EQ(error.code, 1);
  // The error pointer is optional: a null result with nowhere to report must still just return
  // false.
  EXPECT_FALSE(manager()->processAuthenticationResponseResult(json(nullptr), nullptr));

  ASSERT_TRUE(manager()->processAuthenticationResponseResult(
      json{{"user_authentication_token", "T1"}}, &error));
  EXPECT_EQ(manager()->userAuthenticationToken(), "T1");
  EXPECT_EQ(VNTAuthenticationManager::storedAuthenticationToken(), "T1");
  EXPECT_EQ(VNTAuthenticationManager::returnPortalAuthToken(), "T1");
  // The web application can read every preference; the token is not one.
  for (const auto& key : preferences().allKeys())
    EXPECT_NE(preferences().value(key), json("T1")) << key;

  // The stored token has to outlive the process, not only the manager that received it.
  platform.relaunch();
  EXPECT_EQ(VNTAuthenticationManager::storedAuthenticationToken(), "T1");

  // Set again so that the manager holds a token when the stored one is deleted: deletion empties
  // the store but leaves the manager's own value.
  manager()->setUserAuthenticationToken("T1");
  manager()->deleteAuthenticationToken();
  EXPECT_FALSE(VNTAuthenticationManager::storedAuthenticationToken());
  EXPECT_EQ(manager()->userAuthenticationToken(), "T1");
}

TEST_F(AuthenticationManagerTest, TokenStartsFromThePackagedUserDetails) {
  preferences().setValue("vn_user_details", json{{"legacy", {{"auth_token", "U"}}}}.dump(2));
  EXPECT_EQ(manager()->userAuthenticationToken(), "U");
  // The relaunch comes before the bad text, so the next manager starts from it and must end up
  // without a token instead of keeping "U".
  platform.relaunch();
  preferences().setValue("vn_user_details", "not json");
  EXPECT_FALSE(manager()->userAuthenticationToken());
}

// "M" is the manager's own token and "E" the enforced one. An entry that is empty, unreadable or
// without vn_enforce_user_data falls back to "M", but one that enforces data without a "legacy"
// part yields no token at all.
TEST_F(AuthenticationManagerTest, CurrentAppStorageEntryCanEnforceAUser) {
  manager()->setUserAuthenticationToken("M");
  struct Case {
    std::string name;
    std::optional<json> currentApp;
    std::optional<json> storageEntry;  // under vantrel-storage-app-42
    std::optional<std::string> token;
  };
  const json enforced = {{"vn_enforce_user_data", {{"legacy", {{"auth_token", "E"}}}}}};
  const std::vector<Case> cases = {
      {"no current app", std::nullopt, enforced.dump(), "M"},
      {"enforced", json{{"appId", 42}, {"legacy", 0}, {"startingPageId", "p"}}.dump(2),
       enforced.dump(), "E"},
      {"app id as text", json{{"appId", "42"}}.dump(), enforced.dump(), "E"},
      {"enforced without legacy", json{{"appId", 42}}.dump(),
       json{{"vn_enforce_user_data", {{"other", 1}}}}.dump(), std::nullopt},
      {"entry empty", json{{"appId", 42}}.dump(), json(""), "M"},
      {"entry not JSON", json{{"appId", 42}}.dump(), json("{oops"), "M"},
      {"entry without enforcement", json{{"appId", 42}}.dump(), json{{"a", 1}}.dump(), "M"},
      {"entry stored as an object", json{{"appId", 42}}.dump(), enforced, "E"},
  };
  for (const auto& c : cases) {
    if (c.currentApp) {
      preferences().setValue("vn_current_app_id", *c.currentApp);
    } else {
      // Preferences carry over between cases, so an absent app must be removed for the table to
      // work in any order.
      preferences().removeValue("vn_current_app_id");
    }
    if (c.storageEntry) preferences().setValue("vantrel-storage-app-42", *c.storageEntry);
    EXPECT_EQ(VNTAuthenticationManager::returnPortalAuthToken(), c.token) << c.name;
  }
}

TEST_F(AuthenticationManagerTest, AnOldTokenPreferenceMovesToThePrivateStore) {
  preferences().setValue("AUTH_TOKEN", "OLD");
  VNTAuthenticationManager::migrateTokenFromPreferences();
  EXPECT_FALSE(preferences().value("AUTH_TOKEN"));
  EXPECT_EQ(VNTAuthenticationManager::storedAuthenticationToken(), "OLD");
  // The move may log, but no line may contain the token itself.
  for (const auto& line : platform.log().lines()) EXPECT_EQ(line.find("OLD"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
