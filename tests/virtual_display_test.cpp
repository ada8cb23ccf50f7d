// The virtual display the tests and the headless window host start: only
// clients holding its cookie may connect.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/linux/window/VirtualDisplay.h"
#include "support/TempDir.h"

// Last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace vantrel {
namespace {

// Whether a client with the process's environment may connect to `name`.
bool canConnect(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

TEST(VirtualDisplayTest, OnlyClientsWithTheCookieConnect) {
  const char* before = std::getenv("XAUTHORITY");
  const std::string previous = before ? before : "";
  Error error;
  auto display = platform::VirtualDisplay::start({640, 480}, &error);
  ASSERT_TRUE(display) << error.description;
  const std::string authority = display->authorityFile();
  EXPECT_EQ(std::getenv("DISPLAY"), display->name());
  EXPECT_EQ(std::getenv("XAUTHORITY"), authority);
  struct stat info {};
  ASSERT_EQ(::stat(authority.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_TRUE(canConnect(display->name()));
  testing::TempDir dir;
  testing::writeFile(dir / "empty", "");
  for (const auto& other : {(dir / "empty").string(), (dir / "missing").string()}) {
    ::setenv("XAUTHORITY", other.c_str(), 1);
    EXPECT_FALSE(canConnect(display->name())) << other;
  }
  ::setenv("XAUTHORITY", authority.c_str(), 1);
  EXPECT_TRUE(canConnect(display->name()));

  // Stopping it removes the cookie and gives the environment back.
  display.reset();
  EXPECT_FALSE(std::filesystem::exists(authority));
  const char* after = std::getenv("XAUTHORITY");
  EXPECT_EQ(after ? after : "", previous);
}

}  // namespace
}  // namespace vantrel
