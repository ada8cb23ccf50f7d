/*
 * Builds a complete package in a temporary folder, damages it in one way per case, and runs the
 * real shell binary on it twice: once with `check`, once with `bridge`. The check must print each
 * expected message and exit with 1 if there are errors, while warnings alone leave it at 0. The
 * bridge must refuse with 2 in the cases marked so and otherwise start normally. Each case is
 * applied before and after the package is written, because property list keys have to change
 * before and files after.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support/BuildPaths.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::runProcess;
using testing::shellBinary;
using testing::TempDir;
using testing::writeFile;

using Keys = std::map<std::string, std::string>;  // key → the XML of its value

// The baseline that gives no error and no warning, so whatever a case reports comes from its own
// change. The two keys that only cause warnings when absent are included for that reason.
Keys completeKeys() {
  return {{"CFBundleIdentifier", "<string>com.example.checked</string>"},
          {"CFBundleShortVersionString", "<string>1.0</string>"},
          {"CFBundleVersion", "<string>1</string>"},
          {"CFGlobalApplicationID", "<string>1001</string>"},
          {"VantrelLocalServerURL", "<string>http://127.0.0.1:8080</string>"}};
}

// Values are inserted as raw XML, so a case can change the type of a value as well as its text.
// The keys come from a map, so none can appear twice in the property list.
void writePackage(const fs::path& package, const Keys& keys) {
  std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  for (const auto& [key, value] : keys) plist += "<key>" + key + "</key>" + value;
  writeFile(package / "Info.plist", plist + "</dict></plist>\n");
  writeFile(package / "www" / "default.js", R"({"application_mode": "internal"})");
  writeFile(package / "www" / "maintenance.html", "<html></html>");
  writeFile(package / "www" / "link_override.js", "overrideLinks();");
}

struct Case {
  const char* name;
  // Called with no package to change the keys before the package is
  // written, then with the package to change its files.
  std::function<void(const fs::path& package, Keys& keys)> breakIt;
  // Parts of messages are enough, as they are searched for in the output and not compared with
  // whole lines.
  std::vector<std::string> reported;  // every one in the check's output
  int checkExit;
  int launchExit;  // of `bridge` with empty input
};

// Each broken package: the check names every problem and fails on errors;
// a launch stops with 2 only when the app would have nothing to show.
TEST(PackageCheckTest, ReportsEveryProblemAndStopsOnlyLaunchesThatCannotShowAnything) {
  // Makes a change to files only. The first call passes an empty path and must do nothing: there
  // is no package yet, and the relative path alone would point into the working directory.
  const auto remove = [](const char* relative) {
    return [relative](const fs::path& package, Keys&) {
      // remove_all takes both a single file and a whole folder, which the case without www needs.
      if (!package.empty()) fs::remove_all(package / relative);
    };
  };
  // Makes a change to keys only. Assigning through the map replaces a key of the complete set,
  // such as CFBundleVersion, or adds a new one, such as VantrelBridgeObjectName. The second call
  // sets the same value again after the file is written, which changes nothing.
  const auto setKey = [](const char* key, const char* value) {
    return [key, value](const fs::path&, Keys& keys) { keys[key] = value; };
  };
  // The two exit codes are independent. A missing www/default.js gives 1 from the check and 2 from
  // the launch, but one that is present and does not parse gives 1 and 0: the app still starts.
  // Missing application id and local server are only warnings, so both codes stay 0.
  const Case cases[] = {
      {"complete", [](const fs::path&, Keys&) {}, {"no problems found"}, 0, 0},
      {"no start page",
       remove("www/maintenance.html"),
       {"error: www/maintenance.html is missing"},
       1,
       2},
      {"no settings", remove("www/default.js"), {"error: www/default.js is missing"}, 1, 2},
      {"no page script",
       remove("www/link_override.js"),
       {"error: www/link_override.js is missing"},
       1,
       0},
      {"no www", remove("www"), {"error: www/ is missing"}, 1, 2},
      {"no Info.plist", remove("Info.plist"), {"error: Info.plist is missing"}, 1, 2},
      {"Info.plist not a property list",
       [](const fs::path& package, Keys&) {
         // Well-formed XML is not there either: both elements are left open.
         if (!package.empty()) writeFile(package / "Info.plist", "<plist><dict>");
       },
       {"error: Info.plist is not a property list"},
       1,
       2},
      {"settings that do not parse",
       [](const fs::path& package, Keys&) {
         // The comma before the closing brace is what breaks it; strict JSON allows none there.
         if (!package.empty())
           writeFile(package / "www" / "default.js", "{\"application_mode\": \"internal\",}");
       },
       {"error: www/default.js is not one JSON object"},
       1,
       0},
      {"settings that are an array",
       [](const fs::path& package, Keys&) {
         // This one parses, so it shows that the check also asks for an object at the top level.
         if (!package.empty()) writeFile(package / "www" / "default.js", "[1]");
       },
       {"error: www/default.js is not one JSON object."},
       1,
       0},
      {"no version and build",
       [](const fs::path&, Keys& keys) {
         // Both keys go at once, to show that the check carries on after the first missing one.
         keys.erase("CFBundleShortVersionString");
         keys.erase("CFBundleVersion");
       },
       {"error: Info.plist: CFBundleShortVersionString is missing",
        "error: Info.plist: CFBundleVersion is missing"},
       1,
       0},
      {"identifier that is a path",
       setKey("CFBundleIdentifier", "<string>../elsewhere</string>"),
       {"error: Info.plist: CFBundleIdentifier \"../elsewhere\" is not a plain name"},
       1,
       0},
      {"version that is a number",
       setKey("CFBundleVersion", "<integer>3</integer>"),
       {"error: Info.plist: CFBundleVersion must be a string."},
       1,
       0},
      {"server that is not one",
       setKey("VantrelReleaseServerURL", "<string>ftp://api.example.com</string>"),
       {"error: Info.plist: VantrelReleaseServerURL \"ftp://api.example.com\" is not a server"},
       1,
       0},
      {"bridge name that is no identifier",
       setKey("VantrelBridgeObjectName", "<string>cor dova</string>"),
       {"error: Info.plist: VantrelBridgeObjectName \"cor dova\" is not a plain script"},
       1,
       0},
      {"origins that are no array",
       setKey("VantrelEditionPageOrigins", "<string>https://cdn.example.com</string>"),
       {"error: Info.plist: VantrelEditionPageOrigins must be an array of strings."},
       1,
       0},
      {"origin with a path",
       setKey("VantrelEditionPageOrigins",
              "<array><string>https://cdn.example.com/x</string></array>"),
       {"error: Info.plist: VantrelEditionPageOrigins entry \"https://cdn.example.com/x\""},
       1,
       0},
      {"no application id and no local server",
       [](const fs::path&, Keys& keys) {
         keys.erase("CFGlobalApplicationID");
         keys.erase("VantrelLocalServerURL");
       },
       {"warning: Info.plist: CFGlobalApplicationID is missing",
        "warning: Info.plist: VantrelLocalServerURL is missing", "0 errors, 2 warnings."},
       0,
       0},
      {"everything at once",
       [](const fs::path& package, Keys& keys) {
         // Runs in both calls; erasing a key that is already gone does nothing.
         keys.erase("CFBundleVersion");
         // The remaining steps touch files and need the written package.
         if (package.empty()) return;
         fs::remove(package / "www" / "maintenance.html");
         writeFile(package / "www" / "default.js", "{");
       },
       {"error: www/maintenance.html is missing", "error: www/default.js is not one JSON object",
        "error: Info.plist: CFBundleVersion is missing", "3 errors, 0 warnings."},
       1,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path package = dir.path() / "package";
    Keys keys = completeKeys();
    // The order of these three steps matters: keys are changed first, the package is written from
    // them, then its files are damaged. Writing last would restore the files that a case removed.
    c.breakIt({}, keys);
    writePackage(package, keys);
    c.breakIt(package, keys);

    const auto check = runProcess({shellBinary(), "check", "--package", package.string()}, "");
    EXPECT_EQ(check.exitCode, c.checkExit) << check.out << check.err;
    for (const auto& line : c.reported)
      EXPECT_NE(check.out.find(line), std::string::npos) << line << " in:\n" << check.out;

    // The library is a sibling of the package in the same temporary folder and is not created
    // here, so its existence later tells whether the launch got far enough to write.
    const auto launch = runProcess({shellBinary(), "bridge", "--package", package.string(),
                                    "--library", (dir.path() / "Library").string()},
                                   "");
    EXPECT_EQ(launch.exitCode, c.launchExit) << launch.err;
    // A refused launch has to say why and name the check command that lists the problems.
    if (c.launchExit == 2) {
      EXPECT_NE(launch.err.find("the package cannot run: "), std::string::npos) << launch.err;
      EXPECT_NE(launch.err.find("vantrel-shell check --package"), std::string::npos);
      EXPECT_FALSE(fs::exists(dir.path() / "Library")) << "nothing under the library is touched";
    }
  }
}

}  // namespace
}  // namespace vantrel
