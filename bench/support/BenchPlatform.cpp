/*
 * Gives a benchmark a small package on disk and, on request, a Linux platform opened on it. The
 * constructor only writes files; install() has to run before code that needs the current Context,
 * and the destructor withdraws that context before destroying the platform.
 */
#include "support/BenchPlatform.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/linux/StreamLog.h"

namespace vantrel::bench {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& name) {
  // mkdtemp overwrites the six X's in place, so it needs a writable string that ends in them.
  std::string pattern = (fs::temp_directory_path() / ("vantrel-" + name + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Passing an error_code makes remove_all report a failure instead of throwing out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

BenchPlatform::BenchPlatform(const std::string& name) : root_(name) {
  fs::create_directories(package() / "www");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // install() opens the package.
  std::ofstream(package() / "Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>bench</string><key>CFBundleShortVersionString</key><string>1</string>"
         "<key>CFBundleVersion</key><string>1</string></dict></plist>";
  std::ofstream(package() / "www" / "default.js") << R"({"application_mode": "internal"})";
  std::ofstream(package() / "www" / "maintenance.html") << "<html></html>";
  std::ofstream(package() / "www" / "link_override.js") << "";
}

BenchPlatform::~BenchPlatform() {
  if (platform_) Context::install(nullptr);
  platform_.reset();
}

platform::LinuxPlatform& BenchPlatform::install() {
  platform::LinuxPlatformOptions options;
  options.package = package();
  options.library = library();
  options.log = std::make_shared<platform::StreamLog>("/dev/null");
  Error error;
  auto made = platform::makeLinuxPlatform(options, &error);
  if (!made) {
    std::fprintf(stderr, "cannot open the platform: %s\n", error.description.c_str());
    std::exit(1);
  }
  platform_ = std::make_unique<platform::LinuxPlatform>(std::move(*made));
  Context::install(std::make_shared<Context>(platform_->services));
  return *platform_;
}

}  // namespace vantrel::bench
