#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/Activity.h"
#include "platform/MainQueue.h"
#include "platform/Reachability.h"
#include "platform/Unzipper.h"
#include "platform/UrlLoader.h"

namespace vantrel::platform {

// The services that bring libcurl, libarchive and GIO's sockets (and the
// two dozen libraries those need) into the process.
struct NetworkServices {
  std::shared_ptr<UrlLoader> urlLoader;
  std::shared_ptr<Unzipper> unzipper;
  std::shared_ptr<Reachability> reachability;
};

// Makes a CurlUrlLoader counting its transfers in `activity`, a
// LibarchiveUnzipper answering on `mainQueue` and a GioReachability. Main
// thread.
//
// Linked one of two ways. Tests and benchmarks link the services
// themselves (NetworkServices.cpp). vantrel-shell links
// LazyNetworkServices.cpp instead: stand-ins that load the services from
// the module kNetworkModule beside the executable the first time one is
// used, so that a launch that neither goes to the network nor unpacks loads
// none of those libraries; isAllowedURL is loaded the same way. When the
// module cannot be loaded, every request fails with kUrlErrorUnknown, every
// unpacking with its error, and every server counts as unreachable.
NetworkServices makeNetworkServices(std::shared_ptr<MainQueue> mainQueue, ActivityCounter activity);

// The module and its entries (see NetworkServices.cpp).
inline constexpr const char* kNetworkModule = "vantrel-network.so";
inline constexpr const char* kNetworkServicesEntry = "vantrelMakeNetworkServices";
inline constexpr const char* kUrlPolicyEntry = "vantrelIsAllowedURL";
using NetworkServicesEntry = void (*)(const std::shared_ptr<MainQueue>& mainQueue,
                                      const ActivityCounter& activity, NetworkServices* made);
using UrlPolicyEntry = bool (*)(std::string_view url, std::string* why);

}  // namespace vantrel::platform
