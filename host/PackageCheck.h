#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::host {

// One thing wrong with a package. Errors are what `vantrel-shell check`
// fails on; of those, the ones that stop a launch leave the app nothing to
// show (no start page, no settings file, no Info.plist). Warnings are what
// works but will surprise later (no local server: the build's default).
struct PackageProblem {
  enum class Severity { error, warning };
  Severity severity;
  bool stopsLaunch;
  // A sentence that names the file relative to the package.
  std::string text;
};

// Every problem of the package at `root`, in a stable order; empty when
// there is none. Reads only the package, bounded in size; never throws.
std::vector<PackageProblem> checkPackage(const std::filesystem::path& root);

}  // namespace vantrel::host
