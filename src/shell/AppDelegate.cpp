#include "shell/AppDelegate.h"

#include "shell/MainViewController.h"

namespace vantrel {

bool AppDelegate::didFinishLaunching(platform::Application& application) {
  auto controller = MainViewController::create();
  if (!controller) return false;
  setViewController(controller);
  return ApplicationDelegate::didFinishLaunching(application);
}

}  // namespace vantrel
