#pragma once

#include <memory>

#include "platform/Context.h"
#include "platform/Export.h"

namespace vantrel {

// The context a process (a host, or a test standing in for one) runs on:
// the given platform services, with the web service environment already
// reading its server and token from the bridge's variables and the
// sign-in. Swapping a service means making a new context here, never
// rewiring by hand.
VANTREL_EXPORT std::shared_ptr<Context> makeProcessContext(PlatformServices services);

}  // namespace vantrel
