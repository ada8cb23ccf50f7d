#include "host/WindowHost.h"

#include <cstdio>
#include <cstdlib>

#include "editions/VNTFileManagement.h"
#include "platform/linux/VirtualDisplay.h"
#include "platform/linux/WebKitContainer.h"
#include "shell/AppDelegate.h"
#include "shell/ContainerSettings.h"

namespace vantrel::host {

namespace {

constexpr platform::Size kVirtualScreen{1280, 1024};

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
    if (!options.screenshot) options.screenshot = kDefaultScreenshot;
  }

  Context::install(std::make_shared<Context>(platform.services));
  int status = 0;
  {
    const auto settings = ContainerSettings::fromBundle();
    platform::WebKitApplicationOptions applicationOptions;
    applicationOptions.bridgeObjectName = settings.bridgeObjectName;
    applicationOptions.readyEventName = settings.readyEventName;
    applicationOptions.title = bundle().infoString("CFBundleDisplayName").value_or("Vantrel");
    applicationOptions.windowSize = options.windowSize;
    applicationOptions.websiteDataDirectory =
        VNTFileManagement::applicationLibraryDirectory() / "WebKit";
    if (options.screenshot)
      applicationOptions.screenshot = std::filesystem::absolute(*options.screenshot);
    platform::WebKitApplication application(platform, applicationOptions);
    status = platform::applicationMain(application, std::make_unique<AppDelegate>());
    if (status == 0 && applicationOptions.screenshot)
      std::printf("Screenshot of the start page: %s\n", applicationOptions.screenshot->c_str());
  }
  Context::install(nullptr);
  return status;
}

}  // namespace vantrel::host
