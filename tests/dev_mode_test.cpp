/*
 * Runs the real shell binary on a throwaway host package and judges developer mode by the exit
 * code, the files left behind and the text on standard error. In the window tests the page itself
 * ends the run, by calling the screenshot plugin's `finish` once the device is ready. The reload
 * test waits for log text between its steps, so each edit is made only after the shell has shown
 * it is ready. The last two tests start no shell: they call the key mapping and the log line
 * formatter in this process.
 */
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/linux/window/PageLog.h"
#include "platform/linux/window/WindowShortcuts.h"
#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/HostPackage.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/WebKitHarness.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::HostPackage;
using testing::writeFile;

// Waits, woken by each write to `file`, until it holds every one of
// `parts`; false after `bound`.
bool waitForText(const fs::path& file, const std::vector<std::string>& parts,
                 std::chrono::seconds bound = std::chrono::seconds(60)) {
  // Set up before the first read, so a write that lands between reading and polling is queued and
  // wakes the poll. Non-blocking mode lets the drain loop below end.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // A watch needs an existing path, so the file must be there before the call; if not, the answer
  // is false at once.
  if (watch < 0 || inotify_add_watch(watch, file.c_str(), IN_MODIFY) < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool found = false;
  while (true) {
    // Read whole each round: a part may be split over two writes, and the parts may come in any
    // order. Older text still counts, so wait for words that were not logged before.
    const std::string text = testing::readFile(file);
    found = true;
    for (const auto& part : parts) found = found && text.find(part) != std::string::npos;
    // Passing the loop's check below also keeps this above zero; a negative timeout would make
    // poll wait forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (found || left.count() <= 0) break;
    pollfd ready{watch, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) > 0) {
      // The events' content does not matter. They are drained so that the next poll sleeps until a
      // new write.
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
    }
  }
  close(watch);
  return found;
}

// The whole loop in the real window: the page's console and errors reach
// standard error with their file and line, a save under www/ is copied
// into the data directory (a deletion too) and the page reloads on it.
TEST(DevModeTest, ASaveReloadsThePageAndItsConsoleReachesStandardError) {
  testing::ensureDisplay();
  HostPackage host;
  const fs::path www = host.package() / "www";
  writeFile(www / "old.js", "var old = 1;");
  writeFile(www / "maintenance.html",
            "<html><body><script>\n"
            "console.log('first version', {n: 1});\n"
            "</script><script>\n"
            "missingFunction();\n"
            "</script></body></html>\n");
  const fs::path errors = host.dir.path() / "stderr.txt";
  testing::ChildProcess shell(
      {testing::shellBinary(), "run", "--dev", "--package", host.package().string(), "--library",
       host.library().string(), "--screenshot-dir", (host.dir.path() / "shots").string()},
      errors);
  const fs::path data = host.library() / "NoCloud" / "VantrelDataDir";
  const std::string page = (data / "maintenance.html").string();
  // The text ends at the colon after the line number, which leaves the column open. The "Watching"
  // line must be there before the edits below, or they could come before the watch.
  ASSERT_TRUE(waitForText(errors, {"Watching " + www.string(),
                                   "Page console.log: " + page + ":2:", "first version {\"n\":1}",
                                   "Page error: " + page + ":4:", "missingFunction"}))
      << testing::readFile(errors);

  // Removed before the page is rewritten, because the new page ends the run and a later deletion
  // might not be followed.
  fs::remove(www / "old.js");
  writeFile(www / "maintenance.html",
            "<html><body><script>\n"
            "document.addEventListener('deviceready', function () {\n"
            "  console.warn('second version');\n"
            "  cordova.exec(null, null, 'VantrelScreenshot', 'finish', [0]);\n"
            "});\n"
            "</script></body></html>\n");
  ASSERT_TRUE(waitForText(errors, {"Page console.warn: " + page + ":3:", "second version"}))
      << testing::readFile(errors);
  EXPECT_EQ(shell.wait(), 0) << testing::readFile(errors);
  // Compared after the shell has exited, so no copy is still under way.
  EXPECT_EQ(testing::readFile(data / "maintenance.html"),
            testing::readFile(www / "maintenance.html"));
  EXPECT_FALSE(fs::exists(data / "old.js")) << "the deletion followed";
  // Sorted, since the iterator's order is unspecified. Folders are listed too, hence the plain
  // "www".
  std::vector<std::string> packageFiles;
  for (const auto& entry : fs::recursive_directory_iterator(host.package()))
    packageFiles.push_back(entry.path().lexically_relative(host.package()).string());
  std::sort(packageFiles.begin(), packageFiles.end());
  EXPECT_EQ(packageFiles,
            (std::vector<std::string>{"Info.plist", "www", "www/default.js", "www/link_override.js",
                                      "www/maintenance.html"}))
      << "nothing is written into the package";
}

// Without --dev the console stays quiet, but an uncaught error still
// reaches the log; edits are not copied.
TEST(DevModeTest, OutsideDeveloperModeUncaughtErrorsStillReachTheLog) {
  testing::ensureDisplay();
  HostPackage host;
  writeFile(host.package() / "www" / "maintenance.html",
            "<html><body><script>\n"
            "console.log('not for the log');\n"
            "document.addEventListener('deviceready', function () {\n"
            "  cordova.exec(null, null, 'VantrelScreenshot', 'finish', [0]);\n"
            "});\n"
            "</script><script>\n"
            "missingFunction();\n"
            "</script></body></html>\n");
  const auto result = testing::runProcess(
      {testing::shellBinary(), "run", "--package", host.package().string(), "--library",
       host.library().string(), "--screenshot-dir", (host.dir.path() / "shots").string()},
      "");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string page = (host.library() / "NoCloud" / "VantrelDataDir" / "maintenance.html");
  EXPECT_NE(result.err.find("Page error: " + page + ":7:"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("not for the log"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Watching"), std::string::npos) << result.err;
}

TEST(DevModeTest, TheDeveloperKeys) {
  using platform::WindowAction;
  struct Case {
    const char* name;
    unsigned keyval;
    unsigned modifiers;
    std::optional<WindowAction> action;
  };
  // GDK has separate key values for `I` and `i`, so both are tried. Shift is required for the
  // inspector but rules out Ctrl+R, and Caps Lock is ignored while Alt is not.
  const Case cases[] = {
      {"F12", GDK_KEY_F12, 0, WindowAction::ShowInspector},
      {"F12 with Caps Lock", GDK_KEY_F12, GDK_LOCK_MASK, WindowAction::ShowInspector},
      {"Ctrl+Shift+I", GDK_KEY_I, GDK_CONTROL_MASK | GDK_SHIFT_MASK, WindowAction::ShowInspector},
      {"Ctrl+Shift+i", GDK_KEY_i, GDK_CONTROL_MASK | GDK_SHIFT_MASK, WindowAction::ShowInspector},
      {"Ctrl+I", GDK_KEY_i, GDK_CONTROL_MASK, std::nullopt},
      {"F5", GDK_KEY_F5, 0, WindowAction::Reload},
      {"Ctrl+R", GDK_KEY_r, GDK_CONTROL_MASK, WindowAction::Reload},
      {"Ctrl+Shift+R", GDK_KEY_R, GDK_CONTROL_MASK | GDK_SHIFT_MASK, std::nullopt},
      {"r", GDK_KEY_r, 0, std::nullopt},
      {"Alt+F5", GDK_KEY_F5, GDK_MOD1_MASK, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::windowActionForKey(c.keyval, c.modifiers), c.action);
  }
}

// What a page posts is checked and kept to one line of bounded length.
TEST(DevModeTest, PageMessagesBecomeOneBoundedLine) {
  using platform::pagelog::logLine;
  EXPECT_EQ(logLine(R"({"kind":"error","level":"error","text":"Boom","file":"file:///d/a%20b.js",)"
                    R"("line":3,"column":9})"),
            "Page error: /d/a b.js:3:9: Boom");
  // The newline becomes a space, so one message cannot spread over two log lines.
  EXPECT_EQ(logLine(R"({"kind":"console","level":"info","text":"one\ntwo","file":"","line":0})"),
            "Page console.info: (unknown): one two");
  for (const char* refused :
       {"[]", "{\"kind\":\"other\"}", "{\"kind\":\"console\",\"level\":\"x\"}", "not json"})
    EXPECT_EQ(logLine(refused), "") << refused;
  // The 100 spare bytes in the limit are for what surrounds the text, such as the "Page error:"
  // prefix.
  const std::string longText(10000, 'x');
  const auto line = logLine(nlohmann::json{{"kind", "error"}, {"text", longText}}.dump());
  EXPECT_LT(line.size(), platform::pagelog::kMaxTextBytes + 100);
}

}  // namespace
}  // namespace vantrel
