/*
 * Sends commands to the plugin as a page would and checks two things: the answer, and what the
 * command left behind in preferences, the edition catalogue, the variable store or the log. A test
 * first puts state in place through the shared managers or the preferences, then goes through
 * BridgeHarness, which hands back the number of answers, the raw result and the parsed envelope.
 * The managers and preferences are reached globally, so a TestPlatform has to exist before a
 * bridge or manager is used. Tests that need other packaged settings, or a store that fails, build
 * their own platform instead of using the fixture.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "bridge/WIPVariableStore.h"
#include "commands/VNTAuthenticationManager.h"
#include "common/MD5.h"
#include "common/PluginEnvelopes.h"
#include "editions/VNTEditionManagement.h"
#include "platform/Context.h"
#include "platform/linux/base/SqlitePreferences.h"
#include "support/BridgeHarness.h"
#include "support/PlatformWrappers.h"

namespace vantrel {
namespace {

using nlohmann::json;
using testing::BridgeHarness;
using testing::TestPlatform;

class BridgeTest : public ::testing::Test {
 protected:
  platform::Preferences& prefs() { return preferences(); }
  // For commands that must answer exactly once. The status is Ok even for a failed command,
  // because failure is told by "success":"FALSE" inside the envelope, so callers still have to
  // check that member. Tests that need the raw result, for instance to see that there is no
  // message, use bridge.call directly.
  json call(const std::string& action, json args = json::array()) {
    const auto answer = bridge.call(action, std::move(args));
    EXPECT_EQ(answer.count, 1) << action;
    EXPECT_EQ(answer.result.status, platform::CommandStatus::Ok) << action;
    return answer.envelope;
  }
  // Hands the manager a ready-made authentication response, so a test gets a signed-in user
  // without a login command or a server. The token matters beyond getAccessToken: its MD5 is the
  // first part of the keys for data kept per user.
  void signIn(const std::string& token) {
    VNTAuthenticationManager::sharedAuthenticationManager()->processAuthenticationResponseResult(
        json{{"user_authentication_token", token}}, nullptr);
  }

  // Must stay declared before the bridge: members are built in this order and destroyed in
  // reverse, so the platform is there for the bridge's whole life.
  TestPlatform platform;
  BridgeHarness bridge;
};

TEST_F(BridgeTest, EnvelopesAreExactCompactJSON) {
  // The text is compared, not parsed JSON, so an added space or a changed member order fails too.
  // The order is not the same in the two failure texts below: "editions" comes last in one and
  // before "success" in the other.
  EXPECT_EQ(*pluginSuccessResultWithMessageDictionary().message, R"({"success":"TRUE"})");
  EXPECT_EQ(*pluginFailureResultWithMessageDictionary(json{{"message", "x"}}).message,
            R"({"message":"x","success":"FALSE","editions":[]})");
  // The caller cannot override the reserved members: "success":"TRUE" becomes "FALSE" and
  // "editions":5 becomes an empty list, while the caller's own "a" is kept.
  EXPECT_EQ(*pluginFailureResultWithMessageDictionary(
                 json{{"success", "TRUE"}, {"editions", 5}, {"a", 1}})
                 .message,
            R"({"a":1,"editions":[],"success":"FALSE"})");
  EXPECT_EQ(pluginFailureResultWithMessageDictionary().status, platform::CommandStatus::Ok);
}

TEST_F(BridgeTest, FailureWithLocalEditionsMarksEachInstalledEditionButTheBookshelf) {
  auto catalogue = VNTEditionManagement::sharedEditionManager();
  // Edition 0 is the bookshelf. It is installed along with 42 so that the single entry expected
  // below proves it was left out, not that it was absent.
  for (const int id : {0, 42})
    catalogue->installEdition(
        std::make_shared<VNTEdition>(
            json{{"edition_id", id}, {"edition_orientation", 1}, {"x", "kept"}}, std::nullopt),
        nullptr);
  const json envelope = json::parse(
      *pluginFailureResultWithLocalEditionsAndMessageDictionary(json{{"message", "m"}}).message);
  // An ASSERT, because the next line takes element 0 and must not run on an empty list.
  ASSERT_EQ(envelope["editions"].size(), 1u);
  const json& edition = envelope["editions"][0];
  EXPECT_EQ(edition["edition_id"], 42);
  // The flags are the strings "TRUE" and "FALSE", not JSON booleans; a page that tests them for
  // truth would take both as true.
  EXPECT_EQ(edition["is_local"], "TRUE");
  EXPECT_EQ(edition["is_subscribed"], "FALSE");
  // Members the edition was created with pass through to the envelope even when the code has no
  // use for them.
  EXPECT_EQ(edition["x"], "kept");
  EXPECT_EQ(envelope["success"], "FALSE");
}

TEST_F(BridgeTest, AccessTokenFollowsTheAuthenticationManager) {
  EXPECT_EQ(
      call("getAccessToken"),
      (json{{"message", "token not found"}, {"success", "FALSE"}, {"editions", json::array()}}));
  signIn("T1");
  // The parentheses around the json are needed: the preprocessor does not treat braces as grouping
  // and would split the macro's arguments at the commas inside them.
  EXPECT_EQ(call("getAccessToken"), (json{{"token", "T1"}, {"success", "TRUE"}}));
}

// The bridge's state has no lock: a command run from another thread would
// race the main loop, so it ends the process, naming what was called.
TEST_F(BridgeTest, ACommandFromAnotherThreadEndsTheProcess) {
  // In this style the child process starts the test binary again and runs up to the death
  // statement, instead of going on from a bare fork, which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::InvokedCommand command;
  command.callbackId = "off-main";
  command.methodName = "getApplicationMode";
  command.arguments = json::array();
  // The thread is started inside the statement, so it lives and dies in the child process. The
  // test's own process survives and can go on to issue the same command below.
  EXPECT_DEATH(std::thread([&] { bridge.plugin->execute(command); }).join(),
               "execute called off the main thread");
  // On the main thread the same command is answered.
  EXPECT_EQ(call("getApplicationMode")["success"], "TRUE");
}

TEST_F(BridgeTest, PersistedDataKeyForms) {
  // A current edition with application id 42.
  VNTEditionManagement::sharedEditionManager()->installEdition(
      std::make_shared<VNTEdition>(
          json{{"edition_id", 5}, {"edition_application_id", 42}, {"edition_orientation", 1}},
          std::nullopt),
      nullptr);
  // One round of storing and reading back. A missing token means nobody is signed in, args are
  // passed to persistData as they stand, and storedKey is the exact preference key the value must
  // land under.
  struct Case {
    std::string name;
    std::optional<std::string> token;
    bool currentEdition;
    json args;
    std::string storedKey;
  };
  const std::string hash = MD5("T");
  // The optional third argument picks the form. Without it the key is used verbatim. With true,
  // the key is lower-cased, loses its "|" and gets the global prefix: "My|Key" becomes
  // "VantrelGlobal|mykey". With false it becomes user hash, application id and key joined by "|";
  // a missing application leaves its place empty, as in hash + "||k", and a missing user is
  // written as "(null)". Lower-casing covers letters beyond ASCII as well.
  const std::vector<Case> cases = {
      {"verbatim", std::nullopt, false, json{"Theme", "dark"}, "Theme"},
      {"global", std::nullopt, false, json{"My|Key", 5, true}, "VantrelGlobal|mykey"},
      {"user and app", "T", true, json{"k", 5, false}, hash + "|42|k"},
      {"user without app", "T", false, json{"k", 5, false}, hash + "||k"},
      {"no user", std::nullopt, true, json{"K", 5, false}, "(null)|42|k"},
      {"beyond ASCII", std::nullopt, false, json{"ÄPFEL|Ü", 5, true}, "VantrelGlobal|äpfelü"},
      {"beyond ASCII for the user", "T", true, json{"ΣΟΦΊΑ", 5, false}, hash + "|42|σοφία"},
  };
  for (const auto& c : cases) {
    // Both the token and the current edition are set or cleared in each round, since they would
    // otherwise carry over from the case before.
    if (c.token) {
      signIn(*c.token);
    } else {
      VNTAuthenticationManager::sharedAuthenticationManager()->deleteAuthenticationToken();
    }
    if (c.currentEdition) {
      // This names the edition by its id, 5, yet the expected keys hold 42: the application id is
      // looked up from the installed edition.
      prefs().setValue("VNTCurrentBundleID", "5");
    } else {
      prefs().removeValue("VNTCurrentBundleID");
    }
    const auto stored = bridge.call("persistData", c.args);
    EXPECT_EQ(stored.count, 1) << c.name;
    // A successful persistData answers with a bare OK and no envelope, so the proof that it worked
    // is the stored value checked next.
    EXPECT_FALSE(stored.result.message) << c.name;
    EXPECT_EQ(prefs().value(c.storedKey), c.args[1]) << c.name;

    json readArgs = json::array({c.args[0]});
    // The flag is passed on only if the case has one, because reading must build the same key as
    // storing did: two stored arguments lead to [key], three to [key, flag].
    if (c.args.size() > 2) readArgs.push_back(c.args[2]);
    EXPECT_EQ(call("retrievePersistedData", readArgs),
              (json{{"value_content", c.args[1]}, {"success", "TRUE"}}))
        << c.name;
    prefs().removeValue(c.storedKey);
  }
  // Keys differing only in case and "|" meet.
  call("persistData", json{"Foo|Bar", "v", true});
  // Both spellings lead to "VantrelGlobal|foobar", so in this form they share one value and the
  // later write wins.
  EXPECT_EQ(call("retrievePersistedData", json{"foobar", true})["value_content"], "v");
  call("persistData", json{"ÄPFEL|Ü", "w", true});
  EXPECT_EQ(call("retrievePersistedData", json{"äpfelü", true})["value_content"], "w");
  EXPECT_EQ(call("retrievePersistedData", json{"nothing here"}),
            (json{{"message", "Value for key not found"},
                  {"success", "FALSE"},
                  {"editions", json::array()}}));
}

TEST_F(BridgeTest, DeleteSweepsTheScope) {
  signIn("T");
  const std::string hash = MD5("T");
  // The keys cover the global scope, two applications of one user, and a plain key that belongs to
  // neither. The explicit std::string is needed because a braced list in a range-for must have
  // elements of a single type.
  for (const auto& key :
       {std::string("VantrelGlobal|a"), std::string("xVantrelGlobal|verbatim"), hash + "|42|k",
        hash + "|42|other", hash + "|7|k", std::string("vn_user_details")})
    prefs().setValue(key, 1);

  // With a list of names only those keys of the application go, and the names are normalised as
  // when storing: "K" removes the entry ending in "|k" and leaves "other" alone.
  EXPECT_EQ(bridge.call("deletePersistentData", json{"42", json{"K"}}).count, 1);
  EXPECT_FALSE(prefs().value(hash + "|42|k"));
  EXPECT_TRUE(prefs().value(hash + "|42|other"));

  prefs().setValue("VantrelGlobal|äpfel", 1);
  prefs().setValue(hash + "|42|éclair", 1);
  bridge.call("deletePersistentData", json{"global", json{"ÄPFEL"}});
  bridge.call("deletePersistentData", json{"42", json{"ÉCLAIR"}});
  EXPECT_FALSE(prefs().value("VantrelGlobal|äpfel"));
  EXPECT_FALSE(prefs().value(hash + "|42|éclair"));

  // An empty list means the whole scope, not nothing. Here it clears what the user has under
  // application 42 and leaves application 7.
  bridge.call("deletePersistentData", json{"42", json::array()});
  EXPECT_FALSE(prefs().value(hash + "|42|other"));
  EXPECT_TRUE(prefs().value(hash + "|7|k"));

  // The scope word is accepted in either case: "global" above, "Global" here.
  bridge.call("deletePersistentData", json{"Global", json::array()});
  EXPECT_FALSE(prefs().value("VantrelGlobal|a"));
  // The global sweep also takes a key that merely contains the prefix text further in, so it is
  // not a match on the start of the key.
  EXPECT_FALSE(prefs().value("xVantrelGlobal|verbatim"));
  EXPECT_TRUE(prefs().value(hash + "|7|k"));
  EXPECT_TRUE(prefs().value("vn_user_details"));
}

TEST(MD5Test, DigestsOfKnownTexts) {
  // The digest is the platform's: a context must be installed.
  const TestPlatform platform;
  EXPECT_EQ(MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The explicit length puts all seven bytes into the string; without it the constructor would
  // stop at the NUL and the case would prove nothing. The digest still equals that of "abc", so
  // only the text before the first NUL counts.
  EXPECT_EQ(MD5(std::string("abc\0def", 7)), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(BridgeTest, SchemaFollowsThePreferenceOrTheWebApplication) {
  struct Case {
    std::optional<std::string> preference;
    std::string schema;
  };
  // The preference may be stored with or without JSON quotes around it, but its case must match:
  // "release" is not recognised and falls back to LOCAL, just as a missing value does.
  const Case cases[] = {{"\"STAGING\"", "STAGING"},
                        {"RELEASE", "RELEASE"},
                        {"release", "LOCAL"},
                        {std::nullopt, "LOCAL"}};
  platform.writeInfo([] {
    auto info = TestPlatform::defaultInfo();
    info["VantrelStagingServerURL"] = "https://staging.example";
    // Base URLs are kept without the trailing slash, as the web application sets them.
    info["VantrelReleaseServerURL"] = "https://release.example/";
    info["VantrelLocalServerURL"] = "http://127.0.0.1:9/";
    return info;
  }());
  // The changed settings are for a new start of the application, so a new bridge is made after the
  // relaunch; the fixture's own was built before it.
  platform.relaunch();
  BridgeHarness fresh;
  const std::map<std::string, std::string> urls = {{"STAGING", "https://staging.example"},
                                                   {"RELEASE", "https://release.example"},
                                                   {"LOCAL", "http://127.0.0.1:9"}};
  // One bridge serves all four cases, which shows that the preference is consulted on each call
  // and not just once at start.
  for (const auto& c : cases) {
    if (c.preference) {
      preferences().setValue("current_application_schema_v2", *c.preference);
    } else {
      preferences().removeValue("current_application_schema_v2");
    }
    EXPECT_EQ(fresh.call("getApplicationSchema").envelope,
              (json{{"schema", c.schema}, {"ws_url", urls.at(c.schema)}, {"success", "TRUE"}}));
  }

  // The schema name is free text here: "MINE" is none of the packaged three. The answer says only
  // that it worked, so the new values are read from the variable store, where the address has lost
  // its trailing slash.
  EXPECT_EQ(fresh.call("setApplicationSchema", json{"MINE", "https://mine.example/"}).envelope,
            (json{{"success", "TRUE"}}));
  auto store = WIPVariableStore::sharedVariableStore();
  EXPECT_EQ(store->variableValueForKey(kCurrentWebserviceURLVariable), "https://mine.example");
  EXPECT_EQ(store->variableValueForKey(kCurrentApplicationSchemaVariable), "MINE");

  // Every later request carries the user's token to this address.
  for (const auto* unsafe : {"http://mine.example", "ftp://mine.example", "javascript:alert(1)",
                             "https://mine.example/path", "https://user:pw@mine.example", "mine"}) {
    const auto answer = fresh.call("setApplicationSchema", json{"X", unsafe});
    EXPECT_EQ(answer.envelope["success"], "FALSE") << unsafe;
    // A refused address must leave the one set earlier in force, not clear it or replace it
    // halfway.
    EXPECT_EQ(store->variableValueForKey(kCurrentWebserviceURLVariable), "https://mine.example");
  }
  // Plain http is accepted when the host is this machine, as a development server needs.
  EXPECT_EQ(
      fresh.call("setApplicationSchema", json{"L", "http://localhost:8080"}).envelope["success"],
      "TRUE");
}

TEST(BridgeSettingsTest, ModeAndDefaultsFromThePackagedSettings) {
  // The packaged file's text with the answers both commands must give for it.
  struct Case {
    std::string defaultJs;
    json mode;
    json defaults;
  };
  const json failureEditions = json::array();
  // getDefaultJS passes on whatever the file holds, while getApplicationMode insists on a string.
  // So the value 3 fails as a mode and is still returned unchanged among the defaults.
  const std::vector<Case> cases = {
      {R"({"application_mode": "external", "legacy": true})",
       {{"mode", "external"}, {"success", "TRUE"}},
       {{"result", {{"application_mode", "external"}, {"legacy", true}}}, {"success", "TRUE"}}},
      {R"({"legacy": true})",
       {{"message", "The key application_mode doesn't exists"},
        {"success", "FALSE"},
        {"editions", failureEditions}},
       {{"result", {{"legacy", true}}}, {"success", "TRUE"}}},
      {R"({"application_mode": 3})",
       {{"message", "The type of value application_mode is not a string"},
        {"success", "FALSE"},
        {"editions", failureEditions}},
       {{"result", {{"application_mode", 3}}}, {"success", "TRUE"}}},
  };
  for (const auto& c : cases) {
    // The packaged file is fixed when the platform is built, hence a new platform and bridge in
    // each round; both are gone before the next pair is made.
    TestPlatform platform(TestPlatform::defaultInfo(), c.defaultJs);
    BridgeHarness bridge;
    EXPECT_EQ(bridge.call("getApplicationMode").envelope, c.mode) << c.defaultJs;
    EXPECT_EQ(bridge.call("getDefaultJS").envelope, c.defaults) << c.defaultJs;
  }
  TestPlatform broken(TestPlatform::defaultInfo(), "{not json");
  BridgeHarness bridge;
  for (const auto* action : {"getApplicationMode", "getDefaultJS"}) {
    const auto answer = bridge.call(action);
    EXPECT_EQ(answer.envelope["success"], "FALSE");
    // rfind from position 0 can only match at the very start, so this asks whether the message
    // begins with the prefix. The parser's own wording after it is left open.
    EXPECT_EQ(answer.envelope["message"].get<std::string>().rfind(
                  "Error parsing default.js bundled file: ", 0),
              0u);
  }
}

TEST_F(BridgeTest, ReturnToDefaultEditionWritesACompactRecord) {
  // Without a default edition the command fails, and it must do so before writing the record.
  EXPECT_EQ(call("returnToDefaultEdition")["success"], "FALSE");
  EXPECT_FALSE(prefs().value("vn_current_app_id"));

  prefs().setValue("vn_default_app_id", 12);
  prefs().setValue("vn_launch_page", "p3");
  EXPECT_EQ(
      call("returnToDefaultEdition"),
      (json{{"editionID", 12}, {"startPageID", "p3"}, {"legacy", false}, {"success", "TRUE"}}));
  // The record is kept as JSON text in a string, not as a structured value, and its member names
  // differ from the answer's: appId and startingPageId against editionID and startPageID.
  const std::string record = *prefs().string("vn_current_app_id");
  // Indented JSON would contain line breaks, so their absence is the test for the compact form.
  EXPECT_EQ(record.find('\n'), std::string::npos);
  EXPECT_EQ(json::parse(record),
            (json{{"appId", 12}, {"legacy", false}, {"startingPageId", "p3"}}));
}

TEST_F(BridgeTest, CommandsAnsweredWithoutEffect) {
  // The arguments are deliberately senseless: these commands ignore them and report success.
  for (const auto* action :
       {"cacheEditionImages", "setHorizontalScrollEnabled", "setNavigatorEnabled"})
    EXPECT_EQ(call(action, json{1, "x", nullptr}), (json{{"success", "TRUE"}})) << action;
  // The badge number is the string "0", whereas the tracking count below is the number 0. The json
  // comparison tells them apart.
  EXPECT_EQ(call("getIconBadgeNumber"), (json{{"number", "0"}, {"success", "TRUE"}}));
  EXPECT_EQ(call("getDownloadInformation"),
            (json{{"downloads", json::array()}, {"success", "TRUE"}}));
  EXPECT_EQ(call("getStoredTrackingData"),
            (json{{"count", 0}, {"trackingDataList", json::array()}, {"success", "TRUE"}}));
}

TEST_F(BridgeTest, DeleteEditionReportsFailures) {
  // Nothing is installed yet, so the same call fails here and succeeds once edition 7 is in the
  // catalogue. The id comes as the string "7" although the edition holds the number.
  EXPECT_EQ(call("deleteEdition", json{"7"})["message"].get<std::string>().rfind(
                "Failed to delete edition: ", 0),
            0u);
  VNTEditionManagement::sharedEditionManager()->installEdition(
      std::make_shared<VNTEdition>(json{{"edition_id", 7}, {"edition_orientation", 1}},
                                   std::nullopt),
      nullptr);
  EXPECT_EQ(call("deleteEdition", json{"7"}), (json{{"success", "TRUE"}}));
  EXPECT_TRUE(VNTEditionManagement::sharedEditionManager()->installedEditions().empty());
}

// An answer that names a missing file names it from the data directory,
// never from the folders of the user's machine.
TEST_F(BridgeTest, AFailureNamesAMissingFileRelativeToTheDataDirectory) {
  const std::string message = call("deleteEdition", json{"7"})["message"];
  // The quotation marks and the apostrophe are typographic, written as escapes so that they cannot
  // be mistaken for the plain ones, which would not match.
  EXPECT_EQ(message,
            "Failed to delete edition: The file \u201c7\u201d couldn\u2019t be opened because "
            "there is no such file.");
  EXPECT_EQ(message.find(platform.root().string()), std::string::npos);
}

TEST_F(BridgeTest, EveryActionAnswersBadInputOnceWithoutHarm) {
  // Wrong types, missing and extra arguments for all 25 actions: each call
  // gets exactly one answer, a failure envelope where the input cannot be
  // used, and nothing is stored.
  const std::vector<std::string> actions = {"loginUser",
                                            "logoutUser",
                                            "verifyLogin",
                                            "getAccessToken",
                                            "queryEditionInformation",
                                            "refreshEditionInformation",
                                            "getApplicationMode",
                                            "getDefaultJS",
                                            "downloadEdition",
                                            "getDownloadInformation",
                                            "deleteEdition",
                                            "persistData",
                                            "retrievePersistedData",
                                            "deletePersistentData",
                                            "storeTrackingData",
                                            "sendStoredTrackingData",
                                            "getStoredTrackingData",
                                            "sendTrackingData",
                                            "getIconBadgeNumber",
                                            "cacheEditionImages",
                                            "getApplicationSchema",
                                            "setApplicationSchema",
                                            "setHorizontalScrollEnabled",
                                            "setNavigatorEnabled",
                                            "returnToDefaultEdition"};
  // In order: nothing, nulls, containers in place of plain values, plain values of the wrong type
  // with extras, and a usable key followed by a third argument that is not a flag. The last must
  // be refused as a whole; storing "k" under some default scope would show up in the key
  // comparison at the end.
  const std::vector<json> argumentLists = {
      json::array(),
      json{nullptr, nullptr, nullptr},
      json{json::object(), json::array(), "x"},
      json{42, true, 3.5, "extra", "extra"},
      json{"k", json{{"nested", json::array()}}, "not a flag", 1, 2, 3},
  };
  // Only these two answer a bare OK without a message, and only once they
  // have stored or deleted something; every other answer is an envelope.
  const std::set<std::string> bareOK = {"persistData", "deletePersistentData"};
  const auto keysBefore = prefs().allKeys();
  for (const auto& action : actions) {
    for (const auto& args : argumentLists) {
      SCOPED_TRACE(action + " " + args.dump());
      const auto answer = bridge.call(action, args);
      ASSERT_EQ(answer.count, 1);
      EXPECT_EQ(answer.result.status, platform::CommandStatus::Ok);
      if (!answer.result.message) {
        EXPECT_TRUE(bareOK.count(action)) << "an answer without a message";
        // There is no envelope to look into, so the checks below do not apply.
        continue;
      }
      if (!answer.envelope.is_object()) {
        ADD_FAILURE() << "not an envelope: " << *answer.result.message;
        continue;
      }
      EXPECT_TRUE(answer.envelope["success"] == "TRUE" || answer.envelope["success"] == "FALSE");
      if (answer.envelope["success"] == "FALSE") {
        EXPECT_TRUE(answer.envelope["message"].is_string());
        EXPECT_TRUE(answer.envelope["editions"].is_array());
      }
    }
  }
  // None of these inputs is usable by a command that writes.
  auto keysAfter = prefs().allKeys();
  // A copy, since the snapshot is const. Both lists are sorted because the order in which the
  // store returns its keys is no part of the check.
  auto before = keysBefore;
  std::sort(keysAfter.begin(), keysAfter.end());
  std::sort(before.begin(), before.end());
  EXPECT_EQ(keysAfter, before);
}

TEST_F(BridgeTest, UnknownActionIsNotHandled) {
  platform::InvokedCommand command;
  command.methodName = "noSuchAction";
  // An unknown name is told to the caller by the return value false, not by a failure envelope.
  EXPECT_FALSE(bridge.plugin->execute(command));
}

TEST_F(BridgeTest, LogNeverShowsThePassword) {
  bridge.call("loginUser", json{"ann@example.com", "hunter2"});
  for (const auto& line : platform.log().lines())
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  // Finding the account once shows that the login was logged at all; with an empty log the loop
  // above would pass without checking anything.
  EXPECT_EQ(platform.log().count("ann@example.com"), 1);
}

TEST(BridgeFaultTest, AFailedPreferenceWriteIsReportedAndKeepsTheStoredValue) {
  // The real store behind a disk that has just filled up.
  class FullPreferences final : public testing::PreferencesWrapper {
   public:
    using PreferencesWrapper::PreferencesWrapper;
    bool setValue(const std::string&, const json&, Error* error) override {
      setError(error, {platform::kSqliteErrorDomain, 13, "database or disk is full"});
      return false;
    }
  };
  TestPlatform platform;
  // Has to come before the store is replaced, since no write succeeds afterwards.
  ASSERT_TRUE(preferences().setValue("Theme", "light"));
  platform.decorate([](PlatformServices& services) {
    services.preferences = std::make_shared<FullPreferences>(services.preferences);
  });
  // Built after the replacement, so that whatever it takes from the platform at construction is
  // already the failing store.
  BridgeHarness bridge;

  const auto answer = bridge.call("persistData", json{"Theme", "dark"});
  EXPECT_EQ(answer.count, 1);
  EXPECT_EQ(answer.envelope["success"], "FALSE");
  // The page gets a general sentence; the database's own error text is not passed on to it.
  EXPECT_EQ(answer.envelope["message"], "The value could not be stored.");
  EXPECT_EQ(preferences().value("Theme"), json("light"));
  // The first read could be answered from memory. Reading again after a relaunch shows that the
  // refused write did not reach what the next start loads either.
  platform.relaunch();
  EXPECT_EQ(preferences().value("Theme"), json("light"));
}

}  // namespace
}  // namespace vantrel
