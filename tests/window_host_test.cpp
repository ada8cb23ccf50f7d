// `vantrel-shell run` as a process: the launch, the start page in the web
// view with its bridge, and the screenshot of a run without a display.

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/Context.h"
#include "support/BuildPaths.h"
#include "support/Process.h"
#include "support/TestPlatform.h"
#include "support/WebKitHarness.h"

namespace vantrel {
namespace {

// A PNG file as its pixels, each 0xRRGGBB.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
  // The colour of the bottom right corner, where the page shows nothing
  // but its background.
  std::uint32_t corner() const { return at(width - 1, height - 1); }
};

// The decoded file, or nothing when it is not a PNG file.
std::optional<Picture> readPng(const std::filesystem::path& file) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(file.c_str());
  std::optional<Picture> picture;
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
      (format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24)) {
    cairo_surface_flush(surface);
    picture.emplace();
    picture->width = cairo_image_surface_get_width(surface);
    picture->height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < picture->height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      // A screenshot is opaque, so its colours are not premultiplied.
      for (int x = 0; x < picture->width; ++x) picture->pixels.push_back(row[x] & 0xffffff);
    }
  }
  cairo_surface_destroy(surface);
  return picture;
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

// The start page's background (#1f4e79).
constexpr std::uint32_t kStartPageColour = 0x1f4e79;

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
  const auto picture = readPng(screenshot);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 800);
  EXPECT_EQ(picture->height, 600);
  EXPECT_EQ(picture->corner(), kStartPageColour);
  EXPECT_EQ(seenByThePage(), nlohmann::json("maintenance.html"));
}

TEST_F(WindowHostTest, WithADisplayAScreenshotEndsTheRunToo) {
  testing::ensureDisplay();
  const auto screenshot = platform.root() / "shots" / "start.png";
  const auto result = testing::runProcess(command({"--screenshot", screenshot.string()}), "");

  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "Screenshot of the start page: " + screenshot.string() + "\n");
  const auto picture = readPng(screenshot);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1024);
  EXPECT_EQ(picture->height, 768);
  EXPECT_EQ(picture->corner(), kStartPageColour);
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
  for (const auto& path : expected) {
    SCOPED_TRACE(path);
    const auto picture = readPng(path);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 640);
    EXPECT_EQ(picture->height, 480);
    EXPECT_EQ(picture->corner(), 0xb5651du);
  }
  EXPECT_EQ(seenByThePage(), nlohmann::json(expected));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            3);
}

TEST_F(WindowHostTest, ThePackageNamesTheBridgeObjectAndTheReadyEvent) {
  auto info = testing::TestPlatform::defaultInfo();
  info["VantrelBridgeObjectName"] = "vantrel";
  info["VantrelBridgeReadyEvent"] = "vantrelready";
  platform.writeInfo(info);
  // The page counts the ready events it hears and the shell's own call to
  // the page-transition service, which must use the same names.
  platform.writePackageFile(
      "www/maintenance.html",
      "<html><body><script>"
      "var seen = {cordova: typeof window.cordova, ready: 0, transitions: 0};"
      "var exec = vantrel.exec;"
      "function store() { exec(null, null, 'NativeStorage', 'setItem', ['seen', seen]); }"
      "vantrel.exec = function (success, failure, service, action, args) {"
      "  if (service === 'NativePageTransitions') { seen.transitions++; store(); }"
      "  return exec.apply(this, arguments);"
      "};"
      "document.addEventListener('vantrelready', function () { seen.ready++; store(); });"
      "document.addEventListener('deviceready', function () { seen.ready += 100; store(); });"
      "</script></body></html>");
  testing::ensureDisplay();
  const auto screenshot = platform.root() / "start.png";
  const auto result = testing::runProcess(command({"--screenshot", screenshot.string()}), "");

  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(seenByThePage(),
            nlohmann::json::parse(R"({"cordova": "undefined", "ready": 1, "transitions": 1})"));
}

TEST_F(WindowHostTest, AWindowSizeThatIsNoneIsRefused) {
  const auto result = testing::runProcess(command({"--window", "big"}), "");
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("--window wants WIDTHxHEIGHT"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace vantrel
