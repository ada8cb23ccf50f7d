#pragma once

#include <filesystem>
#include <string>

#include "platform/Error.h"
#include "platform/Export.h"

namespace vantrel::platform {

// The path of the shell's module (or folder of modules) `name`: beside the
// running executable (/proc/self/exe, links resolved), where the build puts
// them, or else in the installed tree's module folder, found from the
// executable's folder by the path between them that the build was
// configured with, so an installed tree runs from any prefix. `name` alone
// when the executable cannot be found.
VANTREL_EXPORT std::filesystem::path shellModulePath(const std::string& name);

// Loads the shared module at `path` with every symbol bound now, and
// answers the address of its symbol `entry`. Fails (null, with the loader's
// reason in `error`) when the module or a library it needs cannot be loaded
// or lacks a symbol. The module stays loaded until the process ends: a
// toolkit it brings may keep threads and exit handlers that run its code.
// Main thread, before the module's toolkits are used.
VANTREL_EXPORT void* loadModuleEntry(const std::filesystem::path& path, const std::string& entry,
                                     Error* error);

}  // namespace vantrel::platform
