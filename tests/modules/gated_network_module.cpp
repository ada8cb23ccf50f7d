// Stands in for vantrel-network.so beside a copy of the shell: loading it
// takes until the file that VANTREL_TEST_MODULE_GATE names exists, as a
// module on a slow disk would, and its entry then hands over to the real
// module that VANTREL_TEST_REAL_NETWORK_MODULE names.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/linux/base/NetworkServices.h"

namespace {

__attribute__((constructor)) void waitAtTheGate() {
  const char* gate = std::getenv("VANTREL_TEST_MODULE_GATE");
  if (gate == nullptr) return;
  while (::access(gate, F_OK) != 0) ::usleep(1000);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void vantrelMakeNetworkServices(
    const std::shared_ptr<vantrel::platform::MainQueue>& mainQueue,
    const vantrel::ActivityCounter& activity, vantrel::platform::NetworkServices* made) {
  static const auto real = [] {
    const char* path = std::getenv("VANTREL_TEST_REAL_NETWORK_MODULE");
    void* module = path ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    return module ? reinterpret_cast<vantrel::platform::NetworkServicesEntry>(
                        ::dlsym(module, vantrel::platform::kNetworkServicesEntry))
                  : nullptr;
  }();
  if (real) real(mainQueue, activity, made);
}
