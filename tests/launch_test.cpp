/*
 * Creates a MainViewController over a simulated platform and checks what that does to the data
 * directory, the preferences and the log. The fixture tests share one pattern: seed preferences or
 * files, call launch(), then read the result back. Where a test needs a new start of the program,
 * it calls relaunch() on the platform before launching again, and a changed package description is
 * written before that. The stored version and build decide whether a launch installs, and an
 * install also clears preferences, so the order of seeding and launching matters. The last test
 * leaves the controller out and checks the parsing of screen sizes and stored identifiers.
 */
#include <gtest/gtest.h>

#include <optional>

#include "platform/FileURL.h"
#include "platform/linux/base/LinuxDevice.h"
#include "platform/linux/base/LinuxPlatform.h"
#include "shell/MainViewController.h"
#include "support/TempDir.h"
#include "support/TestPlatform.h"

namespace vantrel {
namespace {

using nlohmann::json;
using testing::readFile;
using testing::TestPlatform;
using testing::writeFile;

// Overrides two keys of the default description and leaves its other keys in place, so a test can
// vary version and build alone.
std::map<std::string, std::string> info(const std::string& version, const std::string& build) {
  auto values = TestPlatform::defaultInfo();
  values["CFBundleShortVersionString"] = version;
  values["CFBundleVersion"] = build;
  return values;
}

class LaunchTest : public ::testing::Test {
 protected:
  // Looked up through the platform on each call, so a test that has called relaunch() does not
  // hold on to an earlier reference.
  platform::Preferences& prefs() { return *platform.platform().services.preferences; }
  // Many tests drop the returned controller at once, so the effects they check must be complete
  // when create() returns.
  std::shared_ptr<MainViewController> launch() { return MainViewController::create(); }

  // GoogleTest builds a new fixture object for each test, so this package, version 1.9 build 5, is
  // the starting point of each.
  TestPlatform platform{info("1.9", "5")};
};

TEST_F(LaunchTest, FirstLaunchInstallsAndPointsTheContainerAtTheDataDirectory) {
  // Both values are seeded so that their absence after the launch shows that the install cleared
  // them.
  prefs().setValue("vn_launch_page", "p1");
  prefs().setValue("vn_default_app_id", 3);
  const auto controller = launch();
  EXPECT_EQ(readFile(platform.dataDirectory() / "maintenance.html"),
            "<html><body>maintenance</body></html>");
  EXPECT_EQ(prefs().value("vn_app_version_number"), json("1.9"));
  EXPECT_EQ(prefs().value("vn_app_build_number"), json("5"));
  EXPECT_EQ(prefs().value("vn_framework_version"), (json{{"version", false}}));
  EXPECT_FALSE(prefs().value("vn_launch_page"));
  EXPECT_FALSE(prefs().value("vn_default_app_id"));
  EXPECT_FALSE(prefs().value("vn_current_app_id"));
  EXPECT_EQ(controller->wwwFolderName(), fileURLString(platform.dataDirectory(), true));
  EXPECT_EQ(controller->startPage(), "maintenance.html");
  EXPECT_EQ(controller->startPageURL(),
            fileURLString(platform.dataDirectory() / "maintenance.html", false));
}

TEST_F(LaunchTest, InstallStepRunsOnlyForALaterVersionOrBuild) {
  struct Case {
    const char* storedVersion;
    const char* storedBuild;
    const char* version;
    const char* build;
    bool installs;
  };
  // Parts of a version compare as numbers: 1.10 is later than 1.9, and build 9 is not later than
  // build 10, though text order would say the opposite in both cases. The version decides before
  // the build, so 2.0 build 1 installs over 1.9 build 5.
  const Case cases[] = {
      {"1.9", "5", "1.9", "5", false},  {"1.9", "5", "1.10", "5", true},
      {"1.10", "5", "1.9", "5", false}, {"1.9", "5", "1.9", "6", true},
      {"1.9", "10", "1.9", "9", false}, {"1.9", "5", "2.0", "1", true},
  };
  for (const auto& c : cases) {
    platform.writeInfo(info(c.version, c.build));
    platform.relaunch();
    // Set after the relaunch and before the launch, replacing whatever the case before left in the
    // store.
    prefs().setValue("vn_app_version_number", c.storedVersion);
    prefs().setValue("vn_app_build_number", c.storedBuild);
    prefs().setValue("vn_launch_page", "kept?");
    // An earlier case may have installed the page already. With the directory gone, the page
    // exists afterwards only if this launch copied it.
    std::filesystem::remove_all(platform.dataDirectory());
    launch();
    EXPECT_EQ(std::filesystem::exists(platform.dataDirectory() / "maintenance.html"), c.installs)
        << c.storedVersion << "/" << c.storedBuild << " -> " << c.version << "/" << c.build;
    // Without an install the stored version stays as it was, even when it is higher than the
    // package's: 1.10 is not lowered to 1.9.
    EXPECT_EQ(prefs().value("vn_app_version_number"),
              json(c.installs ? c.version : c.storedVersion));
    EXPECT_EQ(prefs().value("vn_launch_page").has_value(), !c.installs);
  }
}

TEST_F(LaunchTest, PackageWithoutVersionKeysNeverCountsAsLater) {
  auto values = TestPlatform::defaultInfo();
  values.erase("CFBundleShortVersionString");
  values.erase("CFBundleVersion");
  platform.writeInfo(values);
  platform.relaunch();
  launch();
  // With no version on either side the launch does not even create the data directory.
  EXPECT_FALSE(std::filesystem::exists(platform.dataDirectory()));
  EXPECT_FALSE(prefs().value("vn_app_version_number"));
}

TEST_F(LaunchTest, AFailedCopyIsRetriedAtTheNextLaunch) {
  platform.writePackageFile("www/js/app.js", "app");
  std::filesystem::create_directories(platform.dataDirectory());
  // A plain file named js stands where the copy needs a folder, which makes the copy of
  // www/js/app.js fail.
  writeFile(platform.dataDirectory() / "js", "a file where a folder must go");
  prefs().setValue("vn_launch_page", "p1");
  launch();
  // The stored version is what marks an install as done. It must stay unset after a failure, or
  // the next launch would find equal versions and skip the copy. The launch page survives for the
  // same reason: the install did not complete.
  EXPECT_FALSE(prefs().value("vn_app_version_number"));
  EXPECT_FALSE(prefs().value("vn_framework_version"));
  EXPECT_EQ(prefs().value("vn_launch_page"), json("p1"));

  std::filesystem::remove(platform.dataDirectory() / "js");
  platform.relaunch();
  launch();
  EXPECT_EQ(readFile(platform.dataDirectory() / "js" / "app.js"), "app");
  EXPECT_EQ(prefs().value("vn_app_version_number"), json("1.9"));
}

TEST_F(LaunchTest, CurrentAppRecordIsWrittenWhenNoUpdateIsPending) {
  launch();  // the install step
  // Seeded after the first launch because the install would clear the app id and launch page. The
  // second launch finds equal versions, installs nothing and replaces "earlier" with a record
  // built from these two values.
  prefs().setValue("vn_default_app_id", 42);
  prefs().setValue("vn_launch_page", "page-7");
  prefs().setValue("vn_current_app_id", "earlier");
  platform.relaunch();
  launch();
  const auto text = prefs().string("vn_current_app_id");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find('\n'), std::string::npos) << "pretty-printed";
  // Parsing makes the comparison independent of layout and key order, but not of type: legacy must
  // be the number 0, as false would not be equal.
  EXPECT_EQ(json::parse(*text), (json{{"appId", 42}, {"legacy", 0}, {"startingPageId", "page-7"}}));
}

TEST_F(LaunchTest, CurrentAppRecordIsKeptRightAfterAnUpdateAndWithoutALaunchPage) {
  prefs().setValue("vn_current_app_id", "before the update");
  prefs().setValue("vn_default_app_id", 42);
  prefs().setValue("vn_launch_page", "p");
  launch();
  EXPECT_EQ(prefs().value("vn_current_app_id"), json("before the update"));

  // The install cleared both values and only the app id is put back. This second launch installs
  // nothing, so the missing launch page is the one reason left for keeping the record.
  prefs().setValue("vn_default_app_id", 42);
  platform.relaunch();
  launch();
  EXPECT_EQ(prefs().value("vn_current_app_id"), json("before the update"));
}

TEST(LaunchSettingsTest, UserDetailsAndLegacyFlagComeFromThePackagedSettings) {
  struct Case {
    std::string defaultJs;
    bool legacy;
    std::optional<json> userDetails;
  };
  const json user = {{"legacy", {{"auth_token", "abc"}}}, {"name", "Ann"}};
  // The mode is matched with its case, so "External" yields no user details, and a user that is
  // not an object is dropped. A nonzero number such as 2 counts as a true legacy flag, and text
  // that does not parse leaves both at their defaults.
  const std::vector<Case> cases = {
      {json{{"application_mode", "external"}, {"user", user}, {"legacy", true}}.dump(), true, user},
      {json{{"application_mode", "External"}, {"user", user}}.dump(), false, std::nullopt},
      {json{{"application_mode", "external"}, {"user", "not an object"}}.dump(), false,
       std::nullopt},
      {json{{"legacy", 2}}.dump(), true, std::nullopt},
      {"this is not JSON", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The settings text goes in through the constructor, so each case needs a platform of its own,
    // built before the controller.
    TestPlatform platform(TestPlatform::defaultInfo(), c.defaultJs);
    const auto controller = MainViewController::create();
    EXPECT_EQ(controller->isLegacy(), c.legacy) << c.defaultJs;
    const auto stored = platform.platform().services.preferences->string("vn_user_details");
    EXPECT_EQ(stored.has_value(), c.userDetails.has_value()) << c.defaultJs;
    if (stored && c.userDetails) {
      EXPECT_EQ(json::parse(*stored), *c.userDetails);
    }
  }
}

TEST_F(LaunchTest, LegacyDirectoryIsDeletedOnce) {
  writeFile(platform.library() / "VantrelViewerEditions" / "1" / "page_000.html", "old");
  launch();
  EXPECT_FALSE(std::filesystem::exists(platform.library() / "VantrelViewerEditions"));
  EXPECT_EQ(platform.log().count("Legacy directory deleted"), 1);
  // The directory is already gone at the second launch, so the log count must stay at 1.
  launch();
  EXPECT_EQ(platform.log().count("Legacy directory deleted"), 1);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// Outside text that the launch takes in plain ASCII forms: a screen size
// from the command line and the device identifier stored in the library.
TEST(LaunchFormsTest, ScreenSizesAndStoredIdentifiersPassOnlyInTheirExactForm) {
  struct SizeCase {
    const char* text;
    std::optional<platform::Size> size;
  };
  // Each side runs from 1 to 99999: zero and six digits are refused. Only a lowercase x separates
  // the two, and blanks, signs or a third part make the whole text invalid.
  const SizeCase sizes[] = {
      {"768x1024", platform::Size{768, 1024}},
      {"1x1", platform::Size{1, 1}},
      {"99999x99999", platform::Size{99999, 99999}},
      {"0x10", std::nullopt},
      {"100000x10", std::nullopt},
      {"10x", std::nullopt},
      {"x10", std::nullopt},
      {"10X10", std::nullopt},
      {"10x10x10", std::nullopt},
      {" 10x10", std::nullopt},
      {"-1x10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : sizes) {
    const auto parsed = platform::parseScreenSize(c.text);
    // Ends the test on a mismatch, so the expected size is not read below when it is absent.
    ASSERT_EQ(parsed.has_value(), c.size.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->width, c.size->width) << c.text;
      EXPECT_EQ(parsed->height, c.size->height) << c.text;
    }
  }

  struct IdentifierCase {
    const char* stored;
    bool kept;
  };
  // The form is 8-4-4-4-12 hexadecimal digits in either case. The sixth entry has the right length
  // and four hyphens, but the last hyphen sits one place too far right, so checking length and
  // characters alone would let it pass.
  const IdentifierCase identifiers[] = {
      {"0123ABCD-4567-89ab-CDEF-0123456789ab", true},
      {"0123ABCD-4567-89ab-CDEF-0123456789a", false},
      {"0123ABCD-4567-89ab-CDEF-0123456789abc", false},
      {"0123ABCD_4567-89ab-CDEF-0123456789ab", false},
      {"0123ABCG-4567-89ab-CDEF-0123456789ab", false},
      {"0123ABCD-4567-89ab-CDEF0-123456789ab", false},
      {"", false},
  };
  for (const auto& c : identifiers) {
    testing::TempDir dir;
    // The file ends in a newline that the comparison below lacks, so a kept identifier must come
    // back without it.
    writeFile(dir.path() / "identifier", std::string(c.stored) + "\n");
    const platform::LinuxDevice device(dir.path() / "identifier", {320, 480});
    const auto identifier = device.identifierForVendor();
    // An identifier is returned even when the stored one is refused; it then has to differ from
    // the stored text.
    ASSERT_TRUE(identifier) << c.stored;
    EXPECT_EQ(*identifier == c.stored, c.kept) << c.stored;
  }
}

}  // namespace
}  // namespace vantrel
