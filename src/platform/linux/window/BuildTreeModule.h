#pragma once

#include <filesystem>
#include <optional>

namespace vantrel::platform {

// Where this build put the page-isolation module, for the binaries that run
// from the build tree but not beside the shell (the tests and the
// benchmarks). Nothing in the window host's module: what is installed
// carries no path of the tree it was built in.
std::optional<std::filesystem::path> buildTreePageIsolationModule();

}  // namespace vantrel::platform
