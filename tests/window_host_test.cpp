// `vantrel-shell run` as a process: the launch, the start page in the web
// view with its bridge, and the screenshot of a run without a display.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/Context.h"
#include "support/BuildPaths.h"
#include "support/Process.h"
#include "support/TestPlatform.h"
#include "support/WebKitHarness.h"

namespace vantrel {
namespace {

struct PngSize {
  unsigned long width = 0;
  unsigned long height = 0;
  bool operator==(const PngSize&) const = default;
};

// The size in a PNG file's header, or nothing when it is not a PNG file.
std::optional<PngSize> pngSize(const std::filesystem::path& file) {
  const std::string bytes = testing::readFile(file);
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  const auto word = [&](std::size_t at) {
    unsigned long value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return PngSize{word(16), word(20)};
}

// Unsets a variable for as long as it lives.
class UnsetVariable {
 public:
  explicit UnsetVariable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
    ::unsetenv(name);
  }
  ~UnsetVariable() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class WindowHostTest : public ::testing::Test {
 protected:
  WindowHostTest() {
    // The start page proves it ran with a working bridge: it stores its own
    // name once the ready event came.
    platform.writePackageFile(
        "www/maintenance.html",
        "<html><body style=\"background: #1f4e79\"><h1>Start</h1><script>"
        "document.addEventListener('deviceready', function () { cordova.exec(null, null, "
        "'NativeStorage', 'setItem', ['seen', location.pathname.split('/').pop()]); });"
        "</script></body></html>");
  }

  // The shell to run on the test's folders; the test's own platform lets
  // go of the library first, since one shell at a time may use it.
  std::vector<std::string> command(std::vector<std::string> extra) {
    platform.close();
    std::vector<std::string> argv = {
        vantrel::testing::shellBinary(), "run",       "--package",
        platform.package().string(),     "--library", platform.library().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  std::optional<nlohmann::json> seenByThePage() {
    platform.relaunch();
    return preferences().value("seen");
  }

  testing::TestPlatform platform;
};

TEST_F(WindowHostTest, WithoutADisplayItStartsOneAndScreenshotsTheSettledStartPage) {
  UnsetVariable display("DISPLAY");
  UnsetVariable wayland("WAYLAND_DISPLAY");
  // The default screenshot path is relative to the working directory.
  std::string shell = "cd '" + platform.root().string() + "' && exec";
  for (const auto& arg : command({"--window", "800x600"})) shell += " '" + arg + "'";
  const auto result = testing::runProcess({"/bin/sh", "-c", shell}, "");

  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto screenshot = platform.root() / "build" / "screenshot.png";
  EXPECT_EQ(result.out, "Screenshot of the start page: " + screenshot.string() + "\n");
  EXPECT_EQ(pngSize(screenshot), (PngSize{800, 600}));
  EXPECT_EQ(seenByThePage(), nlohmann::json("maintenance.html"));
}

TEST_F(WindowHostTest, WithADisplayAScreenshotEndsTheRunToo) {
  testing::ensureDisplay();
  const auto screenshot = platform.root() / "shots" / "start.png";
  const auto result = testing::runProcess(command({"--screenshot", screenshot.string()}), "");

  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "Screenshot of the start page: " + screenshot.string() + "\n");
  EXPECT_EQ(pngSize(screenshot), (PngSize{1024, 768}));
  EXPECT_EQ(seenByThePage(), nlohmann::json("maintenance.html"));
}

TEST_F(WindowHostTest, WithAScreenshotFolderThePageTakesItsOwnAndEndsTheRun) {
  UnsetVariable display("DISPLAY");
  UnsetVariable wayland("WAYLAND_DISPLAY");
  // Names from the page never leave the folder; each answer is the path.
  platform.writePackageFile(
      "www/maintenance.html",
      "<html><body style=\"background: #b5651d\"><script>"
      "function take(name) { return new Promise(function (resolve) { cordova.exec(resolve, "
      "function (m) { resolve('failed: ' + m); }, 'VantrelScreenshot', 'take', [name]); }); }"
      "document.addEventListener('deviceready', function () {"
      "  var answers = [];"
      "  take('first step').then(function (a) { answers.push(a); return take('../../escape'); })"
      "    .then(function (a) { answers.push(a); return take(7); })"
      "    .then(function (a) { answers.push(a);"
      "      cordova.exec(function () { cordova.exec(null, null, 'VantrelScreenshot', 'finish', "
      "[3]); }, null, 'NativeStorage', 'setItem', ['seen', answers]); });"
      "});</script></body></html>");
  const auto folder = platform.root() / "tour";
  const auto result = testing::runProcess(
      command({"--window", "640x480", "--screenshot-dir", folder.string()}), "");

  EXPECT_EQ(result.exitCode, 1) << result.err;  // the page finished with a failure status
  const std::vector<std::string> expected = {(folder / "01-firststep.png").string(),
                                             (folder / "02-escape.png").string(),
                                             (folder / "03-step.png").string()};
  EXPECT_EQ(result.out, "Screenshot: " + expected[0] + "\nScreenshot: " + expected[1] +
                            "\nScreenshot: " + expected[2] + "\n");
  for (const auto& path : expected) EXPECT_EQ(pngSize(path), (PngSize{640, 480})) << path;
  EXPECT_EQ(seenByThePage(), nlohmann::json(expected));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            3);
}

TEST_F(WindowHostTest, AWindowSizeThatIsNoneIsRefused) {
  const auto result = testing::runProcess(command({"--window", "big"}), "");
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("--window wants WIDTHxHEIGHT"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace vantrel
