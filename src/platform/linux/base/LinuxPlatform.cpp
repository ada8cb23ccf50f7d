/*
 * Builds the set of services a shell runs on and settles where its library folder lies. The steps
 * that can fail come first: open the bundle, choose and create the library, lock it, open the
 * preferences. The remaining services are then made and wired around one shared main loop. The
 * order matters, since the folder must exist to be locked and the lock must be held before stored
 * data is opened. A failed step returns nothing and releases what was acquired before it, the lock
 * included.
 */
#include "platform/linux/base/LinuxPlatform.h"

#include <cstdlib>

#include "platform/Ascii.h"
#include "platform/LocalNotificationCenter.h"
#include "platform/linux/base/DirectoryBundle.h"
#include "platform/linux/base/FileSecretStore.h"
#include "platform/linux/base/FlockLibraryLock.h"
#include "platform/linux/base/GLibTextCase.h"
#include "platform/linux/base/LibplistXmlConverter.h"
#include "platform/linux/base/NetworkServices.h"
#include "platform/linux/base/OpenSslIntegrity.h"
#include "platform/linux/base/PosixFileSystem.h"
#include "platform/linux/base/SqlitePreferences.h"
#include "platform/linux/base/StreamLog.h"
#include "platform/linux/base/SystemRandomSource.h"
#include "platform/linux/base/ThreadBackgroundQueue.h"

namespace vantrel::platform {

// Neither character test admits '/', so an accepted identifier stays a single path component when
// it names the library's parent folder.
bool isUsableBundleIdentifier(const std::string& identifier) {
  const auto nameCharacter = [](char c) {
    return ascii::isLetterOrDigit(c) || c == '.' || c == '_' || c == '-';
  };
  return ascii::isToken(identifier, 1, 128, ascii::isLetterOrDigit, nameCharacter);
}

namespace {

std::string folderNameFor(const std::optional<std::string>& identifier) {
  if (identifier && isUsableBundleIdentifier(*identifier)) return *identifier;
  return "default";
}

// A relative XDG_DATA_HOME is ignored, and HOME is tried next. With HOME=/home/u and the
// identifier org.example.app the result is /home/u/.local/share/vantrel/org.example.app/Library.
// Bundles without a usable identifier share the folder "default".
std::filesystem::path defaultLibrary(const Bundle& bundle) {
  std::filesystem::path dataHome;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    dataHome = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dataHome = std::filesystem::path(home) / ".local" / "share";
  } else {
    dataHome = std::filesystem::temp_directory_path();
  }
  return dataHome / "vantrel" / folderNameFor(bundle.infoString("CFBundleIdentifier")) / "Library";
}

}  // namespace

std::optional<Size> parseScreenSize(const std::string& text) {
  // WIDTHxHEIGHT, each one to five digits.
  const auto separator = text.find('x');
  // The split is at the first 'x', so "1280x800x2" leaves "800x2" as the height, which the digit
  // test refuses.
  if (separator == std::string::npos) return std::nullopt;
  const std::string_view widthText = std::string_view(text).substr(0, separator);
  const std::string_view heightText = std::string_view(text).substr(separator + 1);
  if (!ascii::isToken(widthText, 1, 5, ascii::isDigit, ascii::isDigit) ||
      !ascii::isToken(heightText, 1, 5, ascii::isDigit, ascii::isDigit))
    return std::nullopt;
  // Five digits at most keep the value within 99999, which a double holds exactly; "800" builds up
  // as 8, 80, 800.
  const auto number = [](std::string_view digits) {
    double value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    return value;
  };
  const double width = number(widthText);
  const double height = number(heightText);
  // The digit test lets "0x600" through, so zero sizes are refused here.
  if (width <= 0 || height <= 0) return std::nullopt;
  return Size{width, height};
}

std::optional<LinuxPlatform> makeLinuxPlatform(const LinuxPlatformOptions& options, Error* error) {
  auto bundle = DirectoryBundle::open(options.package, error);
  if (!bundle) return std::nullopt;
  // A given path is made absolute once, so a later change of working directory can't move the
  // library.
  const std::filesystem::path library =
      options.library ? std::filesystem::absolute(*options.library) : defaultLibrary(*bundle);

  auto files = std::make_shared<PosixFileSystem>(library);
  if (!files->createDirectory(library, true, error)) return std::nullopt;
  // Before any store is opened: a second shell must not touch them.
  std::shared_ptr<LibraryLock> lock = FlockLibraryLock::acquire(library, error);
  if (!lock) return std::nullopt;
  // The log exists before the preferences are opened, so that a recovery can be reported.
  auto log = options.log ? options.log : std::make_shared<StreamLog>(options.logLevel);
  std::filesystem::path movedAside;
  SqlitePreferences::Recovery recovery;
  auto preferences = SqlitePreferences::openOrRecover(
      library / "Preferences" / "preferences.sqlite3", error, &movedAside, &recovery);
  if (!movedAside.empty()) {
    // Said even when opening afresh failed: the file is no longer where it was.
    log->write("The preferences were damaged (" + recovery.damage.description + "); moved to " +
               movedAside.string() + ", " + std::to_string(recovery.salvaged) +
               " readable preferences salvaged into a fresh store.");
  }
  if (!preferences) return std::nullopt;

  LinuxPlatform platform;
  // From here the result owns the lock; dropping it would let another shell take the library.
  platform.libraryLock = std::move(lock);
  // The loop binds to the calling thread's default GLib context, so this function belongs on the
  // main thread.
  platform.loop = std::make_shared<GLibMainLoop>();
  // Nothing is read or written for the device yet: the identifier file is first touched when the
  // identifier is asked for.
  platform.device = std::make_shared<LinuxDevice>(library / "Private" / "vendor-identifier",
                                                  options.screen.value_or(Size{1280, 800}));
  platform.services.log = std::move(log);
  platform.services.mainQueue = platform.loop;
  platform.services.mainLoop = platform.loop;
  platform.services.notifications = std::make_shared<LocalNotificationCenter>();
  platform.services.preferences = std::move(preferences);
  platform.services.files = files;
  platform.services.bundle = bundle;
  platform.services.device = platform.device;
  // The network services and the background queue below get the same loop and the same activity
  // object.
  auto network = options.networkServices(platform.loop, platform.services.activity);
  platform.services.unzipper = std::move(network.unzipper);
  platform.services.background =
      std::make_shared<ThreadBackgroundQueue>(platform.loop, platform.services.activity);
  platform.services.reachability = std::move(network.reachability);
  platform.services.urlLoader = std::move(network.urlLoader);
  platform.services.random = std::make_shared<SystemRandomSource>();
  platform.services.integrity = std::make_shared<OpenSslIntegrity>();
  platform.services.textCase = std::make_shared<GLibTextCase>();
  platform.services.xmlPropertyLists = std::make_shared<plist::LibplistXmlConverter>();
  platform.services.secrets = std::make_shared<FileSecretStore>(library / "Private" / "Secrets");
  return platform;
}

}  // namespace vantrel::platform
