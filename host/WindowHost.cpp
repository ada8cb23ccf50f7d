#include "host/WindowHost.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "editions/VNTFileManagement.h"
#include "host/LiveReload.h"
#include "host/ScreenshotPlugin.h"
#include "platform/Log.h"
#include "platform/linux/base/DirectoryBundle.h"
#include "platform/linux/window/DesktopApplication.h"
#include "platform/linux/window/VirtualDisplay.h"
#include "platform/linux/window/WebKitContainer.h"
#include "shell/AppDelegate.h"
#include "shell/ContainerSettings.h"
#include "shell/ProcessContext.h"

namespace vantrel::host {

namespace {

constexpr platform::Size kVirtualScreen{1280, 1024};
// A page's tour in the virtual display that never says it is over ends
// here: nobody could close that window.
constexpr std::chrono::minutes kTourBound{5};

// Runs the application with the page's screenshot plug-in; answers the
// status the page finished with.
// Info.plist's key naming the app's icon, an SVG or PNG file in the package.
constexpr const char* kIconKey = "VantrelIcon";
// The window's state, per app, under its library.
constexpr const char* kWindowStateFile = "Preferences/window-state.json";

std::string applicationIdOf(const platform::Bundle& bundle) {
  const auto identifier = bundle.infoString("CFBundleIdentifier");
  return platform::desktopApplicationId(identifier.value_or("vantrel"));
}

// The icon file Info.plist names, when it is a file inside the package.
std::optional<std::filesystem::path> iconOf(const platform::Bundle& bundle) {
  const auto name = bundle.infoString(kIconKey);
  if (!name || name->empty()) return std::nullopt;
  std::error_code error;
  const auto root = std::filesystem::canonical(bundle.resourcePath(), error);
  if (error) return std::nullopt;
  const auto file = std::filesystem::canonical(root / *name, error);
  const auto inside = file.lexically_relative(root);
  if (error || inside.empty() || *inside.begin() == ".." ||
      !std::filesystem::is_regular_file(file, error)) {
    logf("%s names %s, which is not a file in the package: the window keeps the default icon.",
         kIconKey, name->c_str());
    return std::nullopt;
  }
  return file;
}

// A run that shows the window to its user, not one that ends by itself.
bool interactive(const WindowHostOptions& options) {
  return !options.screenshot && !options.screenshotFolder;
}

int runTour(platform::WebKitApplication& application, const std::filesystem::path& folder,
            bool bounded) {
  AppDelegate delegate;
  if (!delegate.didFinishLaunching(application)) return 1;
  int status = 1;
  auto plugin = std::make_shared<ScreenshotPlugin>(application, folder, [&](int finished) {
    status = finished;
    application.close();
  });
  delegate.viewController()->registerPlugin(ScreenshotPlugin::kServiceName,
                                            [plugin] { return plugin; });
  // The bound's task is skipped once the tour is over and this flag gone.
  auto timedOut = std::make_shared<bool>(false);
  if (bounded) {
    mainQueue().postDelayed(kTourBound, [flag = std::weak_ptr<bool>(timedOut), &application] {
      if (auto timed = flag.lock()) {
        *timed = true;
        application.close();
      }
    });
  }
  application.run();
  if (*timedOut) std::fprintf(stderr, "vantrel-shell: the page did not finish its tour in time\n");
  for (const auto& path : plugin->written()) std::printf("Screenshot: %s\n", path.c_str());
  return status;
}

}  // namespace

int runWindowHost(platform::LinuxPlatform& platform, WindowHostOptions options) {
  std::unique_ptr<platform::VirtualDisplay> display;
  if (!platform::VirtualDisplay::processHasDisplay()) {
    Error error;
    display = platform::VirtualDisplay::start(kVirtualScreen, &error);
    if (!display) {
      std::fprintf(stderr, "vantrel-shell: no display and no virtual one: %s\n",
                   error.description.c_str());
      return 1;
    }
    // A virtual display has no accessibility bus to talk to.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!options.screenshot && !options.screenshotFolder) options.screenshot = kDefaultScreenshot;
  }

  Context::install(makeProcessContext(platform.services));
  int status = 0;
  {
    const auto settings = ContainerSettings::fromBundle();
    platform::WebKitApplicationOptions applicationOptions;
    applicationOptions.bridgeObjectName = settings.bridgeObjectName;
    applicationOptions.readyEventName = settings.readyEventName;
    applicationOptions.title = bundle().infoString("CFBundleDisplayName").value_or("Vantrel");
    applicationOptions.applicationId = applicationIdOf(bundle());
    applicationOptions.iconFile = iconOf(bundle());
    // Kept only where its user shapes the window, and never over a size
    // asked for on the command line.
    if (options.windowSize) applicationOptions.windowSize = *options.windowSize;
    if (interactive(options) && !options.windowSize)
      applicationOptions.stateFile =
          VNTFileManagement::applicationLibraryDirectory() / kWindowStateFile;
    applicationOptions.websiteDataDirectory =
        VNTFileManagement::applicationLibraryDirectory() / "WebKit";
    if (options.screenshot)
      applicationOptions.screenshot = std::filesystem::absolute(*options.screenshot);
    applicationOptions.developerMode = options.developerMode;
    if (options.developerMode) LiveReload::syncBeforeLaunch();
    platform::WebKitApplication application(platform, applicationOptions);
    std::unique_ptr<LiveReload> liveReload;
    if (options.developerMode) liveReload = std::make_unique<LiveReload>(application);
    if (options.screenshotFolder && !applicationOptions.screenshot)
      status = runTour(application, *options.screenshotFolder, display != nullptr);
    else
      status = platform::applicationMain(application, std::make_unique<AppDelegate>());
    if (status == 0 && applicationOptions.screenshot)
      std::printf("Screenshot of the start page: %s\n", applicationOptions.screenshot->c_str());
  }
  Context::install(nullptr);
  return status;
}

bool presentRunningApp(const std::filesystem::path& package, const WindowHostOptions& options,
                       bool defaultLibrary) {
  if (!interactive(options) || !defaultLibrary || !platform::VirtualDisplay::processHasDisplay())
    return false;
  Error error;
  const auto bundle = platform::DirectoryBundle::open(package, &error);
  if (!bundle) return false;  // the launch says what is wrong with it
  const std::string id = applicationIdOf(*bundle);
  if (platform::claimApplicationId(id) != platform::ApplicationClaim::PresentedRunning)
    return false;
  std::fprintf(stderr, "vantrel-shell: %s is running already; its window was brought forward.\n",
               id.c_str());
  return true;
}

}  // namespace vantrel::host

extern "C" VANTREL_EXPORT bool vantrelPresentRunningApp(
    const std::filesystem::path& package, const vantrel::host::WindowHostOptions& options,
    bool defaultLibrary) {
  static_assert(
      std::is_same_v<decltype(&vantrelPresentRunningApp), vantrel::host::PresentRunningAppEntry>);
  return vantrel::host::presentRunningApp(package, options, defaultLibrary);
}

extern "C" VANTREL_EXPORT int vantrelRunWindowHost(
    vantrel::platform::LinuxPlatform& platform, const vantrel::host::WindowHostOptions& options) {
  static_assert(std::is_same_v<decltype(&vantrelRunWindowHost), vantrel::host::WindowHostEntry>);
  return vantrel::host::runWindowHost(platform, options);
}
