#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Context.h"
#include "platform/linux/base/LinuxPlatform.h"
#include "support/TempDir.h"

namespace vantrel::bench {

// A temporary folder with the tests' small package in it (writeMinimalPackage)
// and a library folder beside it, removed with everything in it when the
// object goes. Unlike TestPlatform it opens the platform only when asked
// (install()), with a log that keeps nothing: a benchmark that only needs
// the package leaves the library to the shells it starts.
class BenchPlatform {
 public:
  // The folder is made under `parent` (by default the system's temporary
  // folder).
  explicit BenchPlatform(const std::string& name, const std::filesystem::path& parent =
                                                      std::filesystem::temp_directory_path());
  ~BenchPlatform();
  BenchPlatform(const BenchPlatform&) = delete;
  BenchPlatform& operator=(const BenchPlatform&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path package() const { return root() / "package"; }
  std::filesystem::path library() const { return root() / "Library"; }

  // Opens the Linux platform on the package and library, with a silent log,
  // and installs it as the current context. Exits the process on failure.
  platform::LinuxPlatform& install();

  // Installs this platform's context again, after another's: for a
  // benchmark that measures two libraries side by side.
  void makeCurrent() const { Context::install(context_); }

 private:
  testing::TempDir root_;
  std::unique_ptr<platform::LinuxPlatform> platform_;
  std::shared_ptr<Context> context_;
};

// /dev/shm where there is one, else the system's temporary folder: for the
// files of a benchmark whose figure is its own work, where waiting for a
// disk shared with builds (whose syncs also wait for everything the builds
// wrote) would swing it several times over from minute to minute.
std::filesystem::path memoryFolder();

// Whether `program` is an executable file in a folder of PATH: whether an
// anchor that runs it can run at all.
bool programOnPath(const std::string& program);

// Writes a zip package of `entries` entries and about `bytes` unpacked
// bytes, like an edition's: two thirds of the entries text-like and
// deflated, one third random and stored (as `zip` leaves already-compressed
// images), half the bytes of each kind, sizes from a few kilobytes to a few
// hundred, in folders a few levels deep. The same arguments give the same
// package. Exits the process on failure.
void makeSamplePackage(const std::filesystem::path& zip, int entries, long long bytes);

}  // namespace vantrel::bench
