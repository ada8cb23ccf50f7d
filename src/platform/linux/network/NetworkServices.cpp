/*
 * Builds the three network services and hands them out through one exported C function, which
 * fills a struct that the caller owns. The main queue goes to the unzipper and the activity
 * counter to the URL loader.
 */
#include "platform/linux/base/NetworkServices.h"

#include <type_traits>

#include "platform/Export.h"
#include "platform/linux/network/CurlUrlLoader.h"
#include "platform/linux/network/GioReachability.h"
#include "platform/linux/network/LibarchiveUnzipper.h"

namespace vantrel::platform {

NetworkServices makeNetworkServices(std::shared_ptr<MainQueue> mainQueue,
                                    ActivityCounter activity) {
  return {std::make_shared<CurlUrlLoader>(std::move(activity)),
          std::make_shared<LibarchiveUnzipper>(std::move(mainQueue)),
          std::make_shared<GioReachability>()};
}

}  // namespace vantrel::platform

// The module's entry, looked up by name (LazyNetworkServices.cpp).
extern "C" VANTREL_EXPORT void vantrelMakeNetworkServices(
    const std::shared_ptr<vantrel::platform::MainQueue>& mainQueue,
    const vantrel::ActivityCounter& activity, vantrel::platform::NetworkServices* made) {
  // A symbol looked up by name carries no type, so a changed signature would only show as a broken
  // call; this makes it a build error.
  static_assert(std::is_same_v<decltype(&vantrelMakeNetworkServices),
                               vantrel::platform::NetworkServicesEntry>);
  *made = vantrel::platform::makeNetworkServices(mainQueue, activity);
}
