// The installed tree and the two Debian packages: `cmake --install` lays out
// a tree that runs from any prefix and names no folder of the build, CPack
// makes the shell's .deb, scripts/package-app.sh makes an app's .deb, and
// Debian's own checkers accept what they make. Both packages are unpacked
// into a temporary root and the app is started from there.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/BuildPaths.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/WebKitHarness.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// Wraps text in single quotes, within which sh takes each character literally. A single quote
// cannot be escaped there, so it closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `words` through the shell (so that programs are found on PATH),
// with `prefix` (variable assignments, `cd`) in front.
testing::ProcessResult run(const std::vector<std::string>& words, const std::string& prefix = "") {
  // The prefix goes in unquoted, so its assignments and semicolons act as shell syntax, while each
  // word is quoted and stays one argument. The redirection at the end puts error output into `out`
  // as well, which is why the tests print only `out` on failure.
  std::string command = prefix;
  for (const auto& word : words) command += " " + quoted(word);
  return testing::runProcess({"/bin/sh", "-c", command + " 2>&1"}, "");
}

// The build folder is taken to be the one that holds the shell binary.
fs::path buildDir() { return fs::path(testing::shellBinary()).parent_path(); }
fs::path samplePackage() { return fs::path(testing::sourceDir()) / "examples" / "sample-app"; }

// The one file called `name` under `root`, or an empty path.
fs::path findFile(const fs::path& root, const std::string& name) {
  // The error code versions do not throw: a root that does not exist sets the error, the loop body
  // is not entered and the result is empty.
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error))
    if (it->path().filename() == name) return it->path();
  return {};
}

// dpkg-deb ends the value with a newline, so exact comparisons below include one.
std::string debField(const fs::path& deb, const std::string& field) {
  return run({"dpkg-deb", "-f", deb.string(), field}).out;
}

// Each package is made once for the suite, by the first test that needs it.
class PackagingTest : public ::testing::Test {
 protected:
  // The folder has to outlive each single test, since later tests use the packages in it, and goes
  // once the suite is over. Deleting null is harmless if no test asked for it.
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  // Made on first use, so a run of only the install test creates no shared folder.
  static const fs::path& scratch() {
    if (!scratch_) scratch_ = new TempDir;
    return scratch_->path();
  }

  // The static local runs cpack once, and later calls return the same path. A failed build is
  // reported by the first caller only; after that the path is empty, so callers assert that the
  // file exists before they use it.
  static fs::path shellDeb() {
    static const fs::path deb = [] {
      const auto made =
          run({"cpack", "-G", "DEB", "--config", (buildDir() / "CPackConfig.cmake").string(), "-B",
               (scratch() / "shell").string()});
      EXPECT_EQ(made.exitCode, 0) << made.out;
      // Searching for the full name also checks the version and architecture that it carries.
      return findFile(scratch() / "shell", "vantrel-shell_0.1_amd64.deb");
    }();
    return deb;
  }

  // Works like shellDeb, but the path is put together from the sample's identifier and version
  // instead of being searched for.
  static fs::path appDeb() {
    static const fs::path deb = [] {
      const auto made =
          run({(fs::path(testing::sourceDir()) / "scripts" / "package-app.sh").string(),
               "--package", samplePackage().string(), "--output", (scratch() / "app").string()});
      const auto path = scratch() / "app" / "com.vantrel.sample_1.0_all.deb";
      EXPECT_EQ(made.exitCode, 0) << made.out;
      // The script must print the path of the package and nothing else. Because error output is
      // merged in, a stray warning fails this too.
      EXPECT_EQ(made.out, path.string() + "\n");
      return path;
    }();
    return deb;
  }

  // Shared by the suite, unlike `temp`, which each test gets anew.
  static inline TempDir* scratch_ = nullptr;
  TempDir temp;
};

TEST_F(PackagingTest, InstalledTreeRunsFromAnyPrefixAndNamesNoFolderOfTheBuild) {
  const auto installed =
      run({"cmake", "--install", buildDir().string(), "--prefix", (temp / "first").string()});
  ASSERT_EQ(installed.exitCode, 0) << installed.out;
  // Moved after installing: nothing may depend on the prefix it was given.
  fs::rename(temp / "first", temp / "moved");
  const fs::path prefix = temp / "moved";
  // An absent module gives an empty path, whose parent is empty too, so the assertion below
  // catches it.
  const fs::path modules = findFile(prefix, "vantrel-window-host.so").parent_path();
  ASSERT_FALSE(modules.empty());
  EXPECT_EQ(modules.filename(), "vantrel-shell");
  const std::vector<fs::path> binaries = {
      prefix / "bin" / "vantrel-shell", prefix / "bin" / "vantrel-devserver",
      modules / "libvantrel.so",        modules / "vantrel-window-host.so",
      modules / "vantrel-network.so",   modules / "webextension" / "libvantrel-page-isolation.so"};
  for (const auto& binary : binaries) {
    SCOPED_TRACE(binary.string());
    ASSERT_TRUE(fs::is_regular_file(binary));
    // With -a the whole file is scanned, not just the loaded sections, so a build path left in any
    // part of the binary would be found.
    const auto strings = run({"strings", "-a", binary.string()});
    ASSERT_EQ(strings.exitCode, 0);
    EXPECT_EQ(strings.out.find(buildDir().string()), std::string::npos);
    EXPECT_EQ(strings.out.find(testing::sourceDir()), std::string::npos);
  }
  EXPECT_TRUE(fs::is_regular_file(prefix / "share" / "vantrel-shell" / "editions" / "101" /
                                  "edition.json"));

  // The headless host, then the window host in a virtual display of its own:
  // every module found from the moved tree.
  const auto bridge =
      testing::runProcess({(prefix / "bin" / "vantrel-shell").string(), "bridge", "--package",
                           samplePackage().string(), "--library", (temp / "library").string()},
                          "{\"id\": \"c1\", \"action\": \"getAccessToken\", \"args\": []}\n");
  ASSERT_EQ(bridge.exitCode, 0) << bridge.err;
  EXPECT_NE(bridge.out.find("\"id\":\"c1\""), std::string::npos) << bridge.out;
  // Goes through sh so that both display variables are removed for this command alone; the test
  // process keeps its own.
  const auto window = run(
      {(prefix / "bin" / "vantrel-shell").string(), "run", "--package", samplePackage().string(),
       "--library", (temp / "library").string(), "--screenshot", (temp / "shot.png").string()},
      "unset DISPLAY WAYLAND_DISPLAY;");
  ASSERT_EQ(window.exitCode, 0) << window.out;
  EXPECT_TRUE(fs::is_regular_file(temp / "shot.png"));
}

TEST_F(PackagingTest, ShellPackageNamesTheLibrariesItNeedsAndPassesLintian) {
  const auto shell = shellDeb();
  ASSERT_TRUE(fs::is_regular_file(shell));
  const std::string depends = debField(shell, "Depends");
  // Only the names are searched for, so a version condition after a name, or a suffix such as t64
  // on it, does not matter.
  for (const char* library : {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "libsqlite3-0",
                              "libplist3", "libarchive13", "libglib2.0-0"}) {
    SCOPED_TRACE(library);
    EXPECT_NE(depends.find(library), std::string::npos) << depends;
  }
  // Lintian's warnings are allowed; only errors change its exit code.
  const auto lintian = run({"lintian", "--fail-on", "error", shell.string()});
  EXPECT_EQ(lintian.exitCode, 0) << lintian.out;
}

TEST_F(PackagingTest, AppPackageHasItsDesktopEntryIconAndMetainfoAndPassesTheCheckers) {
  const auto app = appDeb();
  ASSERT_TRUE(fs::is_regular_file(app));
  EXPECT_EQ(debField(app, "Package"), "com.vantrel.sample\n");
  EXPECT_EQ(debField(app, "Version"), "1.0\n");
  EXPECT_EQ(debField(app, "Depends"), "vantrel-shell\n");
  // dpkg-deb -x only unpacks files. Nothing is installed or configured, so the test needs no root
  // rights.
  const auto root = temp / "root";
  ASSERT_EQ(run({"dpkg-deb", "-x", app.string(), root.string()}).exitCode, 0);

  const auto entry = root / "usr/share/applications/com.vantrel.sample.desktop";
  const std::string text = readFile(entry);
  // The newline in each entry fixes the end of the value, so Exec with additional arguments would
  // not match.
  for (const char* line :
       {"Name=Vantrel Sample\n", "Exec=com.vantrel.sample\n", "Icon=com.vantrel.sample\n",
        "StartupWMClass=com.vantrel.sample\n", "Categories=Office;Viewer;\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  const auto desktop = run({"desktop-file-validate", entry.string()});
  EXPECT_EQ(desktop.exitCode, 0) << desktop.out;
  // The validator can print warnings and still exit with 0, so silence is required as well.
  EXPECT_EQ(desktop.out, "");
  // --no-net keeps the result independent of the network, as links are not looked up.
  const auto metainfo =
      run({"appstreamcli", "validate", "--no-net", "--pedantic",
           (root / "usr/share/metainfo/com.vantrel.sample.metainfo.xml").string()});
  EXPECT_EQ(metainfo.exitCode, 0) << metainfo.out;

  // The icon and the property list must arrive byte for byte as they are in the sample.
  EXPECT_EQ(readFile(root / "usr/share/icons/hicolor/scalable/apps/com.vantrel.sample.svg"),
            readFile(samplePackage() / "icon.svg"));
  EXPECT_EQ(readFile(root / "usr/share/com.vantrel.sample/Info.plist"),
            readFile(samplePackage() / "Info.plist"));
  EXPECT_TRUE(fs::is_regular_file(root / "usr/share/com.vantrel.sample/www/maintenance.html"));
  const auto lintian = run({"lintian", "--fail-on", "error", app.string()});
  EXPECT_EQ(lintian.exitCode, 0) << lintian.out;
}

TEST_F(PackagingTest, UnpackedAppStartsHeadlessAndInTheWindow) {
  const auto shell = shellDeb();
  const auto app = appDeb();
  ASSERT_TRUE(fs::is_regular_file(shell));
  ASSERT_TRUE(fs::is_regular_file(app));
  const auto root = temp / "root";
  // Both packages go into the same root, because the app's package holds no shell and its launcher
  // needs the one from the other package.
  ASSERT_EQ(run({"dpkg-deb", "-x", shell.string(), root.string()}).exitCode, 0);
  ASSERT_EQ(run({"dpkg-deb", "-x", app.string(), root.string()}).exitCode, 0);
  const std::string launcher = (root / "usr/bin/com.vantrel.sample").string();
  // Each user's library is under their XDG data folder.
  const std::string data = "XDG_DATA_HOME=" + quoted((temp / "data").string());
  // What XDG_DATA_HOME should lead to: the data folder, then vantrel, the app's identifier and
  // Library.
  const auto library = temp / "data/vantrel/com.vantrel.sample/Library";

  // The semicolon ends the unset command, while the assignment after it has none and therefore
  // applies to the launcher only.
  const auto headless = run({launcher, "--screenshot", (temp / "headless.png").string()},
                            "unset DISPLAY WAYLAND_DISPLAY; " + data);
  ASSERT_EQ(headless.exitCode, 0) << headless.out;
  EXPECT_TRUE(fs::is_regular_file(temp / "headless.png"));
  // The start page has been copied from the package into the library.
  EXPECT_TRUE(fs::is_regular_file(library / "NoCloud/VantrelDataDir/maintenance.html"));

  testing::ensureDisplay();
  // The display is left alone this time. The data folder is the one from the first run, so this
  // also covers a start with a library that is already filled.
  const auto windowed = run({launcher, "--screenshot", (temp / "window.png").string()}, data);
  ASSERT_EQ(windowed.exitCode, 0) << windowed.out;
  EXPECT_TRUE(fs::is_regular_file(temp / "window.png"));
}

// Each case replaces one value in a fresh copy of the sample's Info.plist and expects the packager
// to stop with 2 and say why.
TEST_F(PackagingTest, PackagerRefusesWhatWouldMakeABrokenApp) {
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    const char* said;
  };
  const Case cases[] = {
      {"an identifier that is no application id", "<string>com.vantrel.sample</string>",
       "<string>1sample</string>", "is not a desktop application id"},
      {"an icon outside the package", "<string>icon.svg</string>",
       "<string>../../etc/passwd</string>", "not a file inside the package"},
      {"an icon that is neither SVG nor PNG", "<string>icon.svg</string>",
       "<string>www/maintenance.html</string>", "SVG or PNG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto package = temp / "package";
    // Removes the previous case's copy with its edit; fs::copy would also fail on files that are
    // already there.
    fs::remove_all(package);
    fs::copy(samplePackage(), package, fs::copy_options::recursive);
    std::string info = readFile(package / "Info.plist");
    const auto at = info.find(c.from);
    // Guards against a sample that no longer contains the text: replace would throw at npos, and
    // without the edit the case would test nothing.
    ASSERT_NE(at, std::string::npos);
    // The length is that of the old text, so the new value may be longer or shorter.
    info.replace(at, std::string(c.from).size(), c.to);
    testing::writeFile(package / "Info.plist", info);
    const auto made = run({(fs::path(testing::sourceDir()) / "scripts" / "package-app.sh").string(),
                           "--package", package.string(), "--output", (temp / "out").string()});
    EXPECT_EQ(made.exitCode, 2) << made.out;
    EXPECT_NE(made.out.find(c.said), std::string::npos) << made.out;
    // A refusal must come before the output folder is made. All cases share this path, so one that
    // left something behind would fail the later ones too.
    EXPECT_FALSE(fs::exists(temp / "out"));
  }
}

}  // namespace
}  // namespace vantrel
