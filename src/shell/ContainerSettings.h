#pragma once

#include <string>

#include "platform/Export.h"

namespace vantrel {

// How the container shows itself to the page's scripts: the global object
// whose exec() reaches the plug-ins, and the DOM event fired on the
// document when the bridge is ready. Packages set them in Info.plist
// ("VantrelBridgeObjectName", "VantrelBridgeReadyEvent") to match their
// script module.
struct VANTREL_EXPORT ContainerSettings {
  std::string bridgeObjectName = "cordova";
  std::string readyEventName = "deviceready";

  // The current package's settings, with defaults where it has none.
  static ContainerSettings fromBundle();

  // Whether `name` may serve as either: both are spliced into scripts, so
  // only plain identifiers pass.
  static bool isScriptName(const std::string& name);
};

}  // namespace vantrel
