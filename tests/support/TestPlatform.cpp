/*
 * Builds a package on disk, makes the real Linux platform on it and installs a context from its
 * services. The constructor, relaunch() and decorate() all end in the same sequence: uninstall the
 * old context, drop the old platform, make a new one, let the decorator change the services,
 * install the new context. The folders and the recorded log outlast each relaunch, while the
 * platform and context do not.
 */
#include "support/TestPlatform.h"

#include <stdexcept>

#include "shell/ProcessContext.h"

namespace vantrel::testing {

void RecordingLog::write(const std::string& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
}

std::vector<std::string> RecordingLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

int RecordingLog::count(const std::string& line, bool prefix) const {
  std::lock_guard lock(mutex_);
  int found = 0;
  // rfind with position 0 can match only at the start, so it tests for a prefix without searching
  // the rest of the line.
  for (const auto& l : lines_)
    if (prefix ? l.rfind(line, 0) == 0 : l == line) ++found;
  return found;
}

void RecordingLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

std::map<std::string, std::string> TestPlatform::defaultInfo() {
  return {{"CFBundleIdentifier", "com.example.vantrel.test"},
          {"CFBundleShortVersionString", "1.0"},
          {"CFBundleVersion", "1"},
          {"CFGlobalApplicationID", "77"}};
}

std::map<std::string, std::string> TestPlatform::infoWithLocalServer(const std::string& serverURL) {
  auto info = defaultInfo();
  info["VantrelLocalServerURL"] = serverURL;
  return info;
}

void writeInfoPlist(const std::filesystem::path& package,
                    const std::map<std::string, std::string>& info,
                    const std::map<std::string, std::vector<std::string>>& arrays) {
  // Keys and values go into the XML as they are, so callers pass text that needs no escaping.
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : info)
    plist += "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
  for (const auto& [key, values] : arrays) {
    plist += "  <key>" + key + "</key>\n  <array>\n";
    for (const auto& value : values) plist += "    <string>" + value + "</string>\n";
    plist += "  </array>\n";
  }
  plist += "</dict>\n</plist>\n";
  writeFile(package / "Info.plist", plist);
}

void writeMinimalPackage(const std::filesystem::path& package,
                         const std::map<std::string, std::string>& info,
                         const std::string& defaultJs) {
  writeInfoPlist(package, info);
  writeFile(package / "www/default.js", defaultJs);
  writeFile(package / "www/maintenance.html", "<html><body>maintenance</body></html>");
  writeFile(package / "www/link_override.js", "window.linkOverride = true;");
}

TestPlatform::TestPlatform(std::map<std::string, std::string> info, std::string defaultJs) {
  // The files come first, since relaunch() makes the platform on this folder.
  writeMinimalPackage(package(), info, defaultJs);
  relaunch();
}

// Runs before the members are destroyed, so the context is uninstalled while the platform and the
// directory still exist.
TestPlatform::~TestPlatform() { Context::install(nullptr); }

void TestPlatform::writeInfo(const std::map<std::string, std::string>& info,
                             const std::map<std::string, std::vector<std::string>>& arrays) {
  writeInfoPlist(package(), info, arrays);
}

void TestPlatform::writePackageFile(const std::string& relative, const std::string& content) {
  writeFile(package() / relative, content);
}

void TestPlatform::close() {
  // The context goes before the platform whose services it was made from.
  Context::install(nullptr);
  platform_.reset();
}

void TestPlatform::relaunch() {
  // The old platform must let go of the library before a new one is made on the same folder. If
  // making the new one fails, the exception leaves no context installed.
  close();
  platform::LinuxPlatformOptions options;
  options.package = package();
  options.library = library();
  // The log is shared with the fixture, so lines from before a relaunch stay countable until
  // clear() is called.
  options.log = log_;
  options.networkServices = platform::makeNetworkServices;
  Error error;
  auto made = platform::makeLinuxPlatform(options, &error);
  if (!made) throw std::runtime_error("test platform: " + error.description);
  platform_ = std::make_unique<platform::LinuxPlatform>(std::move(*made));
  // The decorator works on a copy, so platform().services keeps the undecorated entries. Each
  // relaunch starts from a fresh platform's services, so wrappers do not pile up.
  PlatformServices services = platform_->services;
  if (decorator_) decorator_(services);
  Context::install(makeProcessContext(std::move(services)));
}

void TestPlatform::decorate(Decorator decorator) {
  decorator_ = std::move(decorator);
  relaunch();
}

}  // namespace vantrel::testing
