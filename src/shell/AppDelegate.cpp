#include "shell/AppDelegate.h"

#include "bridge/WIPPlugin.h"
#include "shell/MainViewController.h"

namespace vantrel {

bool AppDelegate::didFinishLaunching(platform::Application& application) {
  auto controller = MainViewController::create();
  if (!controller) return false;
  controller->registerPlugin("WIPPlugin", [] { return std::make_shared<WIPPlugin>(); });
  setViewController(controller);
  return ApplicationDelegate::didFinishLaunching(application);
}

}  // namespace vantrel
