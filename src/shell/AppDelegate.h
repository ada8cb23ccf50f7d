#pragma once

#include <functional>
#include <memory>

#include "platform/Container.h"
#include "platform/Export.h"

namespace vantrel {

// The application delegate: makes the main view controller (which runs the
// launch), hands it to the container, and registers the plug-ins the page
// may call.
class VANTREL_EXPORT AppDelegate final : public platform::ApplicationDelegate {
 public:
  bool didFinishLaunching(platform::Application& application) override;
};

}  // namespace vantrel
