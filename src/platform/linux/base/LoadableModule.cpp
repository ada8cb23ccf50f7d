#include "platform/linux/base/LoadableModule.h"

#include <dlfcn.h>

#include <system_error>

namespace vantrel::platform {

namespace {

constexpr const char* kModuleErrorDomain = "LoadableModule";

bool fail(Error* error, const std::filesystem::path& path, const char* reason) {
  setError(error, {kModuleErrorDomain, 1,
                   "cannot load " + path.string() + ": " + (reason ? reason : "unknown reason")});
  return false;
}

}  // namespace

std::filesystem::path besideExecutable(const std::string& name) {
  std::error_code ignored;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ignored);
  if (executable.empty()) return name;
  return executable.parent_path() / name;
}

void* loadModuleEntry(const std::filesystem::path& path, const std::string& entry, Error* error) {
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fail(error, path, ::dlerror());
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(module, entry.c_str());
  if (address == nullptr) fail(error, path, ::dlerror());
  // Never closed (see the header).
  return address;
}

}  // namespace vantrel::platform
