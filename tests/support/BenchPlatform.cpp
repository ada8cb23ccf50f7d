#include "support/BenchPlatform.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/linux/base/StreamLog.h"
#include "shell/ProcessContext.h"
#include "support/TestPlatform.h"

namespace vantrel::bench {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMakePackage = R"(
import random, sys, zipfile
out, entries, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9)))
         for _ in range(3000)]
weights = [rng.lognormvariate(0, 1) for _ in range(entries)]
texts = [i for i in range(entries) if i % 3 != 2]
binaries = [i for i in range(entries) if i % 3 == 2]
sizes = {}
for group in (texts, binaries):
    scale = total / 2 / sum(weights[i] for i in group)
    for i in group:
        sizes[i] = max(1, int(weights[i] * scale))
with zipfile.ZipFile(out, 'w') as archive:
    for i in range(entries):
        folder = 'www/section%02d/part%d' % (i % 40, i % 7)
        if i % 3 == 2:
            name, data, method = '%s/image%04d.jpg' % (folder, i), rng.randbytes(sizes[i]), zipfile.ZIP_STORED
        else:
            text = []
            length = 0
            while length < sizes[i]:
                word = rng.choice(words)
                text.append(word)
                length += len(word) + 1
            name = '%s/page%04d.html' % (folder, i)
            data, method = ' '.join(text).encode()[:sizes[i]], zipfile.ZIP_DEFLATED
        archive.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data, compress_type=method)
)";

}  // namespace

void makeSamplePackage(const fs::path& zip, int entries, long long bytes) {
  const fs::path script = zip.parent_path() / (zip.filename().string() + ".py");
  std::ofstream(script) << kMakePackage;
  const std::string command = "python3 '" + script.string() + "' '" + zip.string() + "' " +
                              std::to_string(entries) + " " + std::to_string(bytes);
  const int status = std::system(command.c_str());
  fs::remove(script);
  if (status != 0) {
    std::fprintf(stderr, "could not make %s\n", zip.c_str());
    std::exit(1);
  }
}

fs::path memoryFolder() {
  const fs::path memory = "/dev/shm";
  std::error_code noMemory;
  return fs::is_directory(memory, noMemory) ? memory : fs::temp_directory_path();
}

bool programOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const fs::path candidate = fs::path(folders.substr(start, end - start)) / program;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

BenchPlatform::BenchPlatform(const std::string& name, const fs::path& parent)
    : root_(name, parent) {
  testing::writeMinimalPackage(package(),
                               {{"CFBundleIdentifier", "bench"},
                                {"CFBundleShortVersionString", "1"},
                                {"CFBundleVersion", "1"}},
                               R"({"application_mode": "internal"})");
}

BenchPlatform::~BenchPlatform() {
  if (platform_) Context::install(nullptr);
  context_.reset();
  platform_.reset();
}

platform::LinuxPlatform& BenchPlatform::install() {
  platform::LinuxPlatformOptions options;
  options.package = package();
  options.library = library();
  options.log = std::make_shared<platform::StreamLog>("/dev/null");
  options.networkServices = platform::makeNetworkServices;
  Error error;
  auto made = platform::makeLinuxPlatform(options, &error);
  if (!made) {
    std::fprintf(stderr, "cannot open the platform: %s\n", error.description.c_str());
    std::exit(1);
  }
  platform_ = std::make_unique<platform::LinuxPlatform>(std::move(*made));
  context_ = makeProcessContext(platform_->services);
  Context::install(context_);
  return *platform_;
}

}  // namespace vantrel::bench
