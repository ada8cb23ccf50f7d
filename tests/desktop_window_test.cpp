// The window as a desktop user meets it, in the real window under Xvfb:
// its title follows the page, its shortcuts, the state it keeps between
// launches, the addresses it hands to the user's browser, and the page it
// shows when the web content process dies.

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/FileURL.h"
#include "platform/linux/window/DesktopApplication.h"
#include "shell/AppDelegate.h"
#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/WebKitHarness.h"

namespace vantrel {
namespace {

using nlohmann::json;

// Gives a page a report() function that posts a value to the native message handler called
// testReport.
constexpr const char* kHelpersJs = R"JS(
function report(value) { window.webkit.messageHandlers.testReport.postMessage(value); }
)JS";

// The script's address is relative, so helpers.js is found only by pages in the same folder. The
// title is inserted without escaping, and an empty one leaves an empty title element, as
// untitled.html needs.
std::string page(const std::string& title, const std::string& body = "") {
  return "<!DOCTYPE html><html><head><title>" + title +
         "</title><script src=\"helpers.js\"></script></head><body>" + body + "</body></html>";
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  // The pages are written into the package but loaded from the data directory, so they have to be
  // in place before launch() starts the app.
  DesktopWindowTest() {
    platform.writePackageFile("www/helpers.js", kHelpersJs);
    platform.writePackageFile("www/maintenance.html", page("Start page"));
    platform.writePackageFile("www/second.html", page("Second page"));
    platform.writePackageFile("www/untitled.html", page(""));
    platform.writePackageFile("www/link_override.js", "");
  }

  // Starts the app and returns once its first page has loaded. The title and the external opener
  // are always replaced, the latter by one that records the address and reports success; other
  // options stay as given. The assertions in here only leave this function, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void launch(platform::WebKitApplicationOptions options = {}) {
    options.title = "Fallback Title";
    options.openExternally = [this](const std::string& uri, std::string*) {
      opened.push_back(uri);
      return true;
    };
    harness = std::make_unique<testing::WebKitHarness>(platform, std::move(options));
    delegate = std::make_unique<AppDelegate>();
    ASSERT_TRUE(delegate->didFinishLaunching(harness->app()));
    ASSERT_TRUE(harness->waitFor([&] { return harness->app().finishedLoads() >= 1; }));
  }

  std::string dataURL(const std::string& relative) {
    return fileURLString(platform.dataDirectory() / relative, false);
  }

  bool show(const std::string& relative) { return harness->loadAndWait(dataURL(relative)); }

  // Waits for the title, since a change made in the page reaches the window only after events have
  // been handled.
  bool waitForTitle(const std::string& title) {
    return harness->waitFor([&] { return harness->app().windowTitle() == title; });
  }

  // Members are destroyed from the last to the first, so the harness goes before the delegate and
  // both before the platform. Tests that launch again reset the two in that same order.
  testing::TestPlatform platform;
  std::unique_ptr<AppDelegate> delegate;
  std::unique_ptr<testing::WebKitHarness> harness;
  std::vector<std::string> opened;
};

TEST_F(DesktopWindowTest, TitleFollowsThePageAndFallsBackToTheAppsName) {
  ASSERT_NO_FATAL_FAILURE(launch());
  EXPECT_TRUE(waitForTitle("Start page"));
  // The closing 0 makes the script's result a plain number, whatever the statement before it
  // yields.
  harness->evaluate("document.title = 'Chapter 2'; 0");
  EXPECT_TRUE(waitForTitle("Chapter 2"));
  ASSERT_TRUE(show("untitled.html"));
  EXPECT_TRUE(waitForTitle("Fallback Title"));
  ASSERT_TRUE(show("second.html"));
  EXPECT_TRUE(waitForTitle("Second page"));
}

TEST_F(DesktopWindowTest, ZoomShortcutsAndControlScrollZoomThePage) {
  ASSERT_NO_FATAL_FAILURE(launch());
  auto& app = harness->app();
  struct Step {
    const char* what;
    std::function<bool()> act;
    double zoom;
  };
  // The steps build on one another, each starting from the zoom the last one left. A step
  // multiplies or divides by 1.1: 1.0, 1.1, 1.21, back to 1.1, then 1.0 by the reset. The last two
  // show that scrolling or minus without Control is delivered but leaves the zoom alone.
  const std::vector<Step> steps = {
      {"Ctrl+plus",
       [&] { return app.sendKeyPress(GDK_KEY_plus, GDK_CONTROL_MASK | GDK_SHIFT_MASK); }, 1.1},
      {"Ctrl+=", [&] { return app.sendKeyPress(GDK_KEY_equal, GDK_CONTROL_MASK); }, 1.21},
      {"Ctrl+minus", [&] { return app.sendKeyPress(GDK_KEY_minus, GDK_CONTROL_MASK); }, 1.1},
      {"Ctrl+0", [&] { return app.sendKeyPress(GDK_KEY_0, GDK_CONTROL_MASK); }, 1.0},
      {"Ctrl+scroll up", [&] { return app.sendScroll(true, GDK_CONTROL_MASK); }, 1.1},
      {"Ctrl+scroll down", [&] { return app.sendScroll(false, GDK_CONTROL_MASK); }, 1.0},
      {"scroll alone", [&] { return app.sendScroll(false, 0); }, 1.0},
      {"minus alone", [&] { return app.sendKeyPress(GDK_KEY_minus, 0); }, 1.0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.act());
    EXPECT_NEAR(app.zoomLevel(), step.zoom, 1e-9);
  }
  // Forty divisions by 1.1 would bring 1.0 down to about 0.022, so this shows that the zoom stops
  // at its lower limit.
  for (int i = 0; i < 40; ++i) app.sendKeyPress(GDK_KEY_minus, GDK_CONTROL_MASK);
  EXPECT_NEAR(app.zoomLevel(), platform::kMinimumZoom, 1e-9);
}

TEST_F(DesktopWindowTest, AltArrowsGoBackAndForwardWithinTheDataDirectory) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // The history now holds the start page and then this one, which gives Alt+Left a page to return
  // to.
  ASSERT_TRUE(show("second.html"));
  const std::string start = dataURL("maintenance.html");
  const std::string second = dataURL("second.html");
  // The address changes when the load starts; the next step waits for its end.
  const auto arrivedAt = [&](const std::string& url, int loads) {
    return harness->waitFor([&] {
      return harness->page().currentURL() == url && harness->app().finishedLoads() > loads;
    });
  };
  // The count is taken before the key is pressed; taken afterwards, it might already include the
  // load that arrivedAt waits for.
  int loads = harness->app().finishedLoads();
  ASSERT_TRUE(harness->app().sendKeyPress(GDK_KEY_Left, GDK_MOD1_MASK));
  EXPECT_TRUE(arrivedAt(start, loads));
  loads = harness->app().finishedLoads();
  ASSERT_TRUE(harness->app().sendKeyPress(GDK_KEY_Right, GDK_MOD1_MASK));
  EXPECT_TRUE(arrivedAt(second, loads));

  // A page outside the data directory is never gone back to.
  testing::TempDir elsewhere;
  testing::writeFile(elsewhere / "outside.html", page("Outside"));
  // This load and the next put the outside page directly behind the start page, so it is the page
  // that Alt+Left would reach.
  ASSERT_TRUE(harness->loadAndWait(fileURLString(elsewhere / "outside.html", false)));
  ASSERT_TRUE(show("maintenance.html"));
  loads = harness->app().finishedLoads();
  ASSERT_TRUE(harness->app().sendKeyPress(GDK_KEY_Left, GDK_MOD1_MASK));
  // A navigation that must not happen gives nothing to wait for. A round trip to the page leaves
  // time for a wrong one to show before the address and load count are compared.
  harness->evaluate("0");  // a turn of the page's process
  EXPECT_EQ(harness->page().currentURL(), start);
  EXPECT_EQ(harness->app().finishedLoads(), loads);
}

TEST_F(DesktopWindowTest, ControlWAndControlQCloseTheWindow) {
  // Either key ends the window, so each gets a launch of its own.
  for (const guint key : {GDK_KEY_w, GDK_KEY_q}) {
    SCOPED_TRACE(key);
    ASSERT_NO_FATAL_FAILURE(launch());
    // Another key with Control is the page's.
    ASSERT_TRUE(harness->app().sendKeyPress(GDK_KEY_e, GDK_CONTROL_MASK));
    // The return value tells whether a window was there to take the key: true for the closing key
    // itself, false for the next one.
    EXPECT_TRUE(harness->app().sendKeyPress(key, GDK_CONTROL_MASK));
    EXPECT_FALSE(harness->app().sendKeyPress(GDK_KEY_0, GDK_CONTROL_MASK));  // no window
    harness.reset();
    delegate.reset();
  }
}

TEST_F(DesktopWindowTest, SizePositionAndZoomAreKeptAndComeBackFittedToTheScreen) {
  testing::TempDir folder;
  // The test does not create the Preferences folder, so saving the state has to do it.
  const auto stateFile = folder / "Preferences" / "window-state.json";
  platform::WebKitApplicationOptions options;
  options.stateFile = stateFile;
  ASSERT_NO_FATAL_FAILURE(launch(options));
  auto& first = harness->app();
  first.resizeWindow(700, 500);
  first.moveWindow(40, 30);
  first.sendKeyPress(GDK_KEY_plus, GDK_CONTROL_MASK);
  // Size and position take effect only after the window system has answered, so closing at once
  // could save the old frame.
  ASSERT_TRUE(harness->waitFor([&] {
    const auto frame = first.windowFrame();
    return frame.width == 700 && frame.height == 500 && frame.x == 40 && frame.y == 30;
  }));
  // The state file is read immediately after this call, so it must be complete when close()
  // returns.
  first.close();
  const auto kept = platform::WindowState::fromJson(testing::readFile(stateFile));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->width, 700);
  EXPECT_EQ(kept->height, 500);
  EXPECT_EQ(kept->x, 40);
  EXPECT_EQ(kept->y, 30);
  EXPECT_NEAR(kept->zoom, 1.1, 1e-9);

  struct Case {
    const char* what;
    std::string state;
    platform::PixelRect frame;
    double zoom;
  };
  // An empty state leaves the file as the first window saved it, and a negative x in the expected
  // frame means that the position is not compared. A window of 5000x3000 shrinks to the 1280x1024
  // screen, which leaves it no room but at 0,0, and its zoom of 9 falls to the maximum. At x 3000
  // a window 400 wide moves to 1280 - 400 = 880, and y -700 becomes 0. A width of the wrong type
  // drops the whole state for the defaults.
  const Case cases[] = {
      {"as it was", "", {40, 30, 700, 500}, 1.1},
      {"larger than the screen",
       R"({"width": 5000, "height": 3000, "x": 900, "y": 800, "maximized": false, "zoom": 9})",
       {0, 0, 1280, 1024},
       platform::kMaximumZoom},
      {"off the screen",
       R"({"width": 400, "height": 300, "x": 3000, "y": -700, "zoom": 1})",
       {1280 - 400, 0, 400, 300},
       1.0},
      {"not a state", "{\"width\": \"wide\"}", {-1, -1, 1024, 768}, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.state.empty()) testing::writeFile(stateFile, c.state);
    harness.reset();
    delegate.reset();
    ASSERT_NO_FATAL_FAILURE(launch(options));
    auto& app = harness->app();
    EXPECT_TRUE(harness->waitFor([&] {
      const auto frame = app.windowFrame();
      return frame.width == c.frame.width && frame.height == c.frame.height &&
             (c.frame.x < 0 || (frame.x == c.frame.x && frame.y == c.frame.y));
    })) << app.windowFrame().x
        << "," << app.windowFrame().y << " " << app.windowFrame().width << "x"
        << app.windowFrame().height;
    EXPECT_NEAR(app.zoomLevel(), c.zoom, 1e-9);
    if (std::string(c.what) == "as it was") testing::writeFile(stateFile, "");
  }
}

TEST_F(DesktopWindowTest, AMaximisedWindowComesBackMaximised) {
  testing::TempDir folder;
  platform::WebKitApplicationOptions options;
  options.stateFile = folder / "window-state.json";
  // The state has no position and no zoom, so it must be accepted without them.
  testing::writeFile(*options.stateFile, R"({"width": 600, "height": 400, "maximized": true})");
  ASSERT_NO_FATAL_FAILURE(launch(options));
  EXPECT_TRUE(harness->waitFor([&] { return harness->app().isMaximized(); }));
}

TEST_F(DesktopWindowTest, WebAddressesAndOtherSchemesGoToTheUsersHandlersAndTheAppStays) {
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string start = dataURL("maintenance.html");
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> opened;
  };
  // An empty list of addresses means that nothing may be handed out: the local file outside the
  // data directory is neither opened here nor passed to the user's handlers.
  const std::vector<Case> cases = {
      {"a link",
       "var a = document.createElement('a'); a.href = 'https://example.com/news?a=1'; "
       "document.body.appendChild(a); a.click()",
       {"https://example.com/news?a=1"}},
      {"a link with target=_blank",
       "var a = document.createElement('a'); a.href = 'http://example.org/blank'; "
       "a.target = '_blank'; document.body.appendChild(a); a.click()",
       {"http://example.org/blank"}},
      {"window.open", "window.open('https://example.net/popup')", {"https://example.net/popup"}},
      {"mailto:", "location.href = 'mailto:reader@example.com'", {"mailto:reader@example.com"}},
      {"a file outside in a new window", "window.open('file:///etc/hostname')", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opened.clear();
    // The address alone would not reveal that the start page had been loaded again; an unchanged
    // load count does.
    const int loads = harness->app().finishedLoads();
    harness->evaluate(c.script + "; 0");
    // A handed-out address can be waited for. Where none is expected, a round trip to the page
    // gives a wrong one the chance to arrive first.
    if (!c.opened.empty()) {
      EXPECT_TRUE(harness->waitFor([&] { return !opened.empty(); }));
    } else {
      harness->evaluate("0");
    }
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(harness->page().currentURL(), start);
    EXPECT_EQ(harness->app().finishedLoads(), loads);
    EXPECT_TRUE(harness->waitForScript("document.title === 'Start page'"));
  }
  // A page of the data directory asked for in a new window opens in this one.
  harness->evaluate("window.open('second.html'); 0");
  EXPECT_TRUE(
      harness->waitFor([&] { return harness->page().currentURL() == dataURL("second.html"); }));
  EXPECT_TRUE(opened.empty());
}

// The web content processes this test process started.
std::vector<pid_t> webProcesses() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process folders in /proc are named by number alone; other entries are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command stands in parentheses and may contain a closing one itself, so the last one
    // marks its end. A process that ended meanwhile gives empty text and is skipped by the next
    // check.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (sh) S 7" the parentheses are at 3 and 6, so the name is the two characters from 4,
    // "sh". Reading from 6 + 2 = 8 then gives state S and parent 7.
    const std::string command = text.substr(text.find('(') + 1, close - text.find('(') - 1);
    pid_t parent = 0;
    char state = 0;
    std::istringstream(text.substr(close + 2)) >> state >> parent;
    // Linux keeps only 15 characters of a command name, hence the clipped spelling. The parent
    // check leaves out the web processes of other programs and of tests running at the same time.
    if (parent == ::getpid() && command.rfind("WebKitWebProces", 0) == 0)
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

TEST_F(DesktopWindowTest, ACrashedWebProcessShowsAPageThatReloads) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(show("second.html"));
  const auto processes = webProcesses();
  ASSERT_FALSE(processes.empty());
  // SIGKILL cannot be caught, so the processes end without any chance to tell the window.
  for (const pid_t pid : processes) ::kill(pid, SIGKILL);
  ASSERT_TRUE(harness->waitFor([&] {
    // Evaluation can throw while no web process is there to run it. That counts as "not yet", and
    // the wait goes on until the replacement page answers.
    try {
      return harness->evaluate("document.body.textContent.indexOf('stopped working') >= 0") == true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  // The button has to bring back the page that was showing, not the start page, which is why the
  // test moved to the second page before the crash.
  harness->evaluate("document.getElementById('reload').click(); 0");
  EXPECT_TRUE(harness->waitForScript("document.title === 'Second page'"));
  EXPECT_EQ(harness->page().currentURL(), dataURL("second.html"));
}

// `vantrel-shell run` as a desktop launches it: its own library under the
// XDG data folder, a session bus or none, and the user's handlers for web
// addresses as GIO finds them (a recording handler registered in a
// temporary XDG data folder).
class DesktopLaunchTest : public ::testing::Test {
 protected:
  DesktopLaunchTest() {
    testing::ensureDisplay();
    const auto package = temp / "package";
    testing::writeFile(package / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.vantrel.launchtest</string>
<key>CFBundleDisplayName</key><string>Launch Test</string>
<key>CFBundleShortVersionString</key><string>1.0</string>
<key>CFBundleVersion</key><string>1</string>
</dict></plist>
)");
    // Once the app is up, its start page sends a web address out: the
    // handler's line says that the first shell is ready.
    testing::writeFile(package / "www" / "maintenance.html",
                       "<html><head><title>Launch</title></head><body><script>"
                       "document.addEventListener('deviceready', function () {"
                       " var link = document.createElement('a');"
                       " link.href = 'https://example.com/from-the-app?x=1';"
                       " document.body.appendChild(link); link.click(); });"
                       "</script></body></html>");
    testing::writeFile(package / "www" / "default.js", "{}");
    testing::writeFile(package / "www" / "link_override.js", "");

    // The handler writes what it was given to a pipe the test reads.
    EXPECT_EQ(::mkfifo((temp / "opened").c_str(), 0600), 0);
    // Opening a named pipe for writing blocks until someone opens it for reading. The handler
    // therefore waits for nextOpened(), and an address sent before the test starts reading is not
    // lost.
    testing::writeFile(temp / "recorder.sh",
                       "#!/bin/sh\necho \"$1\" > '" + (temp / "opened").string() + "'\n");
    // The desktop entry runs the script by its path, so it needs the right to execute.
    std::filesystem::permissions(temp / "recorder.sh", std::filesystem::perms::owner_all);
    // The entry goes into the folder given as XDG_DATA_HOME and the defaults into the one given as
    // XDG_CONFIG_HOME; both are needed to make the recorder the handler for http and https. The %u
    // is replaced by the address.
    testing::writeFile(temp / "data" / "applications" / "recorder.desktop",
                       "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" +
                           (temp / "recorder.sh").string() +
                           " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    testing::writeFile(temp / "config" / "mimeapps.list",
                       "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
                       "x-scheme-handler/https=recorder.desktop\n");
    std::filesystem::create_directories(temp / "runtime");
    // The runtime folder has to be accessible to its owner alone.
    std::filesystem::permissions(temp / "runtime", std::filesystem::perms::owner_all);
  }

  // Both launches get the same data folder, so they meet in the same library. An empty bus string
  // stands for a session without a bus.
  std::map<std::string, std::string> environment(const std::string& bus) {
    return {{"XDG_DATA_HOME", (temp / "data").string()},
            {"XDG_CONFIG_HOME", (temp / "config").string()},
            {"XDG_RUNTIME_DIR", (temp / "runtime").string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            {"NO_AT_BRIDGE", "1"}};
  }

  std::vector<std::string> command() {
    return {testing::shellBinary(), "run", "--package", (temp / "package").string()};
  }

  // The next address the handler was given (a minute at most).
  std::optional<std::string> nextOpened() {
    // Each call starts a new reader, which serves one address: the handler's echo writes one line
    // and closes the pipe.
    testing::ChildProcess reader({"/bin/cat", (temp / "opened").string()}, temp / "cat.err");
    return reader.readLine();
  }

  // The second launch, with the same environment as the first.
  testing::ProcessResult secondLaunch(const std::string& bus) {
    // The shell puts the variables in front of the command through env, and exec replaces the
    // shell itself, so the exit code is the app's own. Words are only wrapped in single quotes, so
    // none of them may contain one.
    std::string line = "exec env";
    for (const auto& [name, value] : environment(bus)) line += " '" + name + "=" + value + "'";
    for (const auto& word : command()) line += " '" + word + "'";
    return testing::runProcess({"/bin/sh", "-c", line}, "");
  }

  testing::TempDir temp;
};

TEST_F(DesktopLaunchTest, ASecondLaunchPresentsTheRunningWindowAndLinksReachTheUsersBrowser) {
  // With --nofork the bus stays a child of this test and can be stopped with it. It prints its
  // address as its first line. Declared before the first launch, it also outlives it.
  testing::ChildProcess bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"},
                            temp / "bus.err");
  const auto address = bus.readLine();
  ASSERT_TRUE(address);
  testing::ChildProcess first(command(), temp / "first.err", environment(*address));
  // The address arrives only once the first app is running, so the second launch cannot overtake
  // it.
  EXPECT_EQ(nextOpened(), "https://example.com/from-the-app?x=1");

  const auto second = secondLaunch(*address);
  // Handing over to the running window counts as success, unlike the refusal without a bus, which
  // ends with 3.
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(second.err.find("com.vantrel.launchtest is running already"), std::string::npos)
      << second.err;

  // Ended by its session, the first keeps its window's state in its own
  // library, after it heard the second.
  EXPECT_EQ(first.stop(), 0);
  // The log is read after stop(), when the first process has finished writing it.
  EXPECT_NE(
      testing::readFile(temp / "first.err").find("Another launch of the app asked for its window"),
      std::string::npos);
  const auto library = temp / "data" / "vantrel" / "com.vantrel.launchtest" / "Library";
  EXPECT_TRUE(platform::WindowState::fromJson(
      testing::readFile(library / "Preferences" / "window-state.json")));
}

TEST_F(DesktopLaunchTest, WithoutASessionBusTheLibraryLockTurnsTheSecondLaunchAway) {
  // Without a bus the second launch cannot reach the first, so only the lock on the shared library
  // keeps them apart.
  testing::ChildProcess first(command(), temp / "first.err", environment(""));
  EXPECT_EQ(nextOpened(), "https://example.com/from-the-app?x=1");
  const auto second = secondLaunch("");
  EXPECT_EQ(second.exitCode, 3);
  EXPECT_NE(second.err.find("in use by another shell"), std::string::npos) << second.err;
  // The refused launch must leave the first one running, able to end normally.
  EXPECT_EQ(first.stop(), 0);
}

TEST(DesktopApplicationId, IsAValidIdMadeFromTheIdentifier) {
  // A part that starts with a digit gets an underscore in front, and a character that is not
  // allowed becomes one, so "my app!" turns into "my_app_" while a hyphen stays. Empty parts are
  // dropped. A single part gets "app." in front to make two, and if nothing is left the id is
  // "app.vantrel".
  const std::pair<const char*, const char*> cases[] = {
      {"com.vantrel.sample", "com.vantrel.sample"},
      {"com.vantrel.2024-edition", "com.vantrel._2024-edition"},
      {"com.example.my app!", "com.example.my_app_"},
      {"reader", "app.reader"},
      {"..com..example..", "com.example"},
      {"", "app.vantrel"},
  };
  for (const auto& [identifier, id] : cases) {
    SCOPED_TRACE(identifier);
    EXPECT_EQ(platform::desktopApplicationId(identifier), id);
  }
  // The input has 4 + 300 = 304 characters and is cut to the 255 an id may have.
  EXPECT_EQ(platform::desktopApplicationId("com." + std::string(300, 'x')).size(), 255u);
}

}  // namespace
}  // namespace vantrel
