#pragma once

#include "platform/Container.h"
#include "platform/Export.h"

namespace vantrel {

// The page-transition service the web application and the shell's injected
// start-page script call. The shell shows no native transitions: every
// known action answers OK at once and changes nothing, so that pages
// waiting for a transition carry on.
class VANTREL_EXPORT PageTransitionsPlugin final : public platform::Plugin {
 public:
  static constexpr const char* kServiceName = "NativePageTransitions";

  bool execute(const platform::InvokedCommand& command) override;
};

}  // namespace vantrel
