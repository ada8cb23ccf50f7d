/*
 * Returns the module's path if the build defines the macro, and nothing otherwise; the compiler
 * settles which.
 */
#include "platform/linux/window/BuildTreeModule.h"

namespace vantrel::platform {

std::optional<std::filesystem::path> buildTreePageIsolationModule() {
#ifdef VANTREL_BUILD_TREE_PAGE_ISOLATION_MODULE
  return std::filesystem::path(VANTREL_BUILD_TREE_PAGE_ISOLATION_MODULE);
#else
  return std::nullopt;
#endif
}

}  // namespace vantrel::platform
