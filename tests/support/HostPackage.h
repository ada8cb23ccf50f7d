#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TempDir.h"

namespace vantrel::testing {

// Writes a small package the shell can launch into `package`: an
// Info.plist with these facts, and the start files a launch reads.
void writeHostPackage(const std::filesystem::path& package, const std::string& bundleIdentifier,
                      const std::string& shortVersion = "1.0",
                      const std::string& bundleVersion = "1");

// Such a package and an empty library in a temporary directory, launched
// through the headless host.
struct HostPackage {
  explicit HostPackage(const std::string& bundleIdentifier = "com.example.host",
                       const std::string& shortVersion = "2.1",
                       const std::string& bundleVersion = "7");

  std::filesystem::path package() const { return dir.path() / "package"; }
  std::filesystem::path library() const { return dir.path() / "Library"; }

  // Runs `vantrel-shell bridge` on this package and library with `input`
  // (JSON lines) and `extra` arguments, to its end.
  ProcessResult bridge(const std::string& input, const std::vector<std::string>& extra = {}) const;

  TempDir dir;
};

}  // namespace vantrel::testing
