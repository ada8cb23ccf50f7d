/*
 * Starts the application by creating the main view controller, which does its launch work during
 * creation, and ends the launch with false if there is none. Plug-ins are registered by name with
 * factories.
 */
#include "shell/AppDelegate.h"

#include "bridge/WIPPlugin.h"
#include "shell/MainViewController.h"
#include "shell/NativeStoragePlugin.h"
#include "shell/PageTransitionsPlugin.h"

namespace vantrel {

bool AppDelegate::didFinishLaunching(platform::Application& application) {
  auto controller = MainViewController::create();
  if (!controller) return false;
  controller->registerPlugin("WIPPlugin", [] { return std::make_shared<WIPPlugin>(); });
  setViewController(controller);
  controller->registerPlugin(NativeStoragePlugin::kServiceName,
                             [] { return std::make_shared<NativeStoragePlugin>(); });
  controller->registerPlugin(PageTransitionsPlugin::kServiceName,
                             [] { return std::make_shared<PageTransitionsPlugin>(); });
  // Called last, so the base class runs with the controller set and the plug-ins registered.
  return ApplicationDelegate::didFinishLaunching(application);
}

}  // namespace vantrel
