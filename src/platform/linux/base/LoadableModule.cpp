/*
 * Locates a shared module relative to the running executable and resolves one entry symbol in it
 * through dlopen and dlsym, with the loader's own message carried into the Error when either step
 * fails.
 */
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

std::filesystem::path shellModulePath(const std::string& name) {
  std::error_code ignored;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ignored);
  if (executable.empty()) return name;
  const auto beside = executable.parent_path() / name;
  if (std::filesystem::exists(beside, ignored)) return beside;
  const auto installed =
      (executable.parent_path() / VANTREL_MODULES_FROM_BINARY / name).lexically_normal();
  // When neither place has the module, the path beside the executable is the answer, so a later
  // load fails naming that path.
  return std::filesystem::exists(installed, ignored) ? installed : beside;
}

void* loadModuleEntry(const std::filesystem::path& path, const std::string& entry, Error* error) {
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fail(error, path, ::dlerror());
    return nullptr;
  }
  ::dlerror();
  // The dlerror() call above drops older messages, so the text read after a null address belongs
  // to this lookup.
  void* address = ::dlsym(module, entry.c_str());
  if (address == nullptr) fail(error, path, ::dlerror());
  // Never closed (see the header).
  return address;
}

}  // namespace vantrel::platform
