#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/base/LinuxPlatform.h"
#include "support/TempDir.h"

namespace vantrel::testing {

// Keeps every log line so that tests can look for one.
class RecordingLog final : public platform::Log {
 public:
  void write(const std::string& line) override;
  std::vector<std::string> lines() const;
  // How many lines equal `line`, or start with it when `prefix`.
  int count(const std::string& line, bool prefix = false) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Writes a small package into `package`: Info.plist with `info`'s string
// keys and `arrays`' arrays of strings, www/default.js (`defaultJs`),
// www/maintenance.html and www/link_override.js. Info.plist alone when
// `defaultJs` is null.
void writeInfoPlist(const std::filesystem::path& package,
                    const std::map<std::string, std::string>& info,
                    const std::map<std::string, std::vector<std::string>>& arrays = {});
void writeMinimalPackage(const std::filesystem::path& package,
                         const std::map<std::string, std::string>& info,
                         const std::string& defaultJs);

// A package and a library folder in a temporary directory, with the real
// Linux platform on them installed as the current context. Relaunching
// makes a fresh context on the same files, as a new process would.
class TestPlatform {
 public:
  // Writes a package with Info.plist (the given keys), www/default.js
  // (`defaultJs`), www/maintenance.html and www/link_override.js.
  explicit TestPlatform(std::map<std::string, std::string> info = defaultInfo(),
                        std::string defaultJs = R"({"application_mode": "internal"})");
  ~TestPlatform();

  static std::map<std::string, std::string> defaultInfo();
  // defaultInfo() with "VantrelLocalServerURL" set to `serverURL`.
  static std::map<std::string, std::string> infoWithLocalServer(const std::string& serverURL);

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path package() const { return dir_.path() / "package"; }
  std::filesystem::path library() const { return dir_.path() / "Library"; }
  std::filesystem::path dataDirectory() const { return library() / "NoCloud" / "VantrelDataDir"; }

  // Replaces the package's Info.plist with these string keys and arrays of
  // strings.
  void writeInfo(const std::map<std::string, std::string>& info,
                 const std::map<std::string, std::vector<std::string>>& arrays = {});
  void writePackageFile(const std::string& relative, const std::string& content);

  // Makes a fresh platform and context on the same folders.
  void relaunch();
  // Lets go of the platform and its library lock, as an ended process
  // would, so that a shell process can use the library; relaunch() takes
  // them again.
  void close();

  // Lets `decorator` wrap or replace the real services before the context
  // is made, now (by relaunching) and at every later relaunch: how a test
  // puts a fault wrapper around a real service.
  using Decorator = std::function<void(PlatformServices&)>;
  void decorate(Decorator decorator);

  RecordingLog& log() { return *log_; }
  platform::LinuxPlatform& platform() { return *platform_; }

 private:
  TempDir dir_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::unique_ptr<platform::LinuxPlatform> platform_;
  Decorator decorator_;
};

}  // namespace vantrel::testing
