#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/linux/LinuxPlatform.h"

namespace vantrel::bench {

// A temporary folder with a small package in it ("package/": Info.plist and
// a www/ with default.js, maintenance.html and link_override.js), removed
// with everything in it when the object goes.
class BenchPlatform {
 public:
  explicit BenchPlatform(const std::string& name);
  ~BenchPlatform();
  BenchPlatform(const BenchPlatform&) = delete;
  BenchPlatform& operator=(const BenchPlatform&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path package() const { return root_ / "package"; }
  std::filesystem::path library() const { return root_ / "Library"; }

  // Opens the Linux platform on the package and library, with a silent log,
  // and installs it as the current context. Exits the process on failure.
  platform::LinuxPlatform& install();

 private:
  std::filesystem::path root_;
  std::unique_ptr<platform::LinuxPlatform> platform_;
};

}  // namespace vantrel::bench
