#pragma once

#include <functional>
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

// How the platform gets its network services (LinuxPlatformOptions).
// Main thread.
using NetworkServicesMaker =
    std::function<NetworkServices(std::shared_ptr<MainQueue> mainQueue, ActivityCounter activity)>;

// Makes a CurlUrlLoader counting its transfers in `activity`, a
// LibarchiveUnzipper answering on `mainQueue` and a GioReachability: the
// network module's one entry, which tests and benchmarks link directly
// (NetworkServices.cpp).
NetworkServices makeNetworkServices(std::shared_ptr<MainQueue> mainQueue, ActivityCounter activity);

// vantrel-shell's network services (LazyNetworkServices.cpp): stand-ins that
// load the real ones from the module kNetworkModule beside the executable
// the first time one is used, so that a launch that neither goes to the
// network nor unpacks loads none of those libraries. A transfer, a
// background unpacking or a reachability check asked for first goes on once
// a worker thread has loaded the module, so the main loop keeps turning
// meanwhile; the URL rule and the synchronous unpacking calls load it on the
// calling thread. When the module cannot
// be loaded, every request fails with kUrlErrorUnknown, every URL is
// refused, every unpacking fails with its error, and every server counts as
// unreachable.
NetworkServices loadNetworkServices(std::shared_ptr<MainQueue> mainQueue, ActivityCounter activity);

// The module and its one entry, which makes its services.
inline constexpr const char* kNetworkModule = "vantrel-network.so";
inline constexpr const char* kNetworkServicesEntry = "vantrelMakeNetworkServices";
using NetworkServicesEntry = void (*)(const std::shared_ptr<MainQueue>& mainQueue,
                                      const ActivityCounter& activity, NetworkServices* made);

}  // namespace vantrel::platform
