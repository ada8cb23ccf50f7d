// The launch's copy of the package's web files (2,000 files, about 50 MB)
// into the data directory, against `cp -r` of the same tree, in paired,
// alternating rounds of the same run. Both copies are made in memory where
// there is one (/dev/shm): on a disk shared with builds, its write-back
// moved the ratio from 0.66 to 0.92 between runs of the same rounds, and
// the figure is meant to be the copy's own work.

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "editions/VNTFileManagement.h"
#include "support/BenchPlatform.h"
#include "support/Summary.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using vantrel::bench::median;

// `files` files (2,000 make about 50 MB) in nested folders, a mix of text
// and binary.
void makeTree(const fs::path& www, int files) {
  std::mt19937 random(42);
  std::string block(1 << 20, '\0');
  for (auto& c : block) c = static_cast<char>(random());
  std::uint64_t total = 0;
  for (int i = 0; i < files; ++i) {
    const fs::path folder =
        www / ("section" + std::to_string(i % 20)) / ("part" + std::to_string(i % 7));
    fs::create_directories(folder);
    const std::size_t size = (i % 50 == 0) ? 350 * 1024 : 12 * 1024 + (i % 13) * 1024;
    std::ofstream out(folder / ("file" + std::to_string(i) + (i % 3 ? ".js" : ".png")),
                      std::ios::binary);
    out.write(block.data() + (i * 4099) % (block.size() - size),
              static_cast<std::streamsize>(size));
    total += size;
  }
  std::ofstream(www / "maintenance.html") << "<html></html>";
  std::printf("tree: %d files, %.1f MB\n", files + 1, total / 1e6);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Both copies run on the processor the benchmark starts on, `cp` too (a
// child keeps its parent's processors). Left to the scheduler, rounds fell
// into two groups a quarter apart, 0.62 and 0.84 in one run, by where each
// side happened to run.
void keepToOneProcessor() {
  const int processor = sched_getcpu();
  if (processor < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0)
    std::fprintf(stderr, "core_copy_bench: left to the scheduler\n");
}

double runCp(const fs::path& from, const fs::path& to, bool thenSync) {
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execlp("cp", "cp", "-r", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (thenSync) ::sync();
  return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  using vantrel::bench::PairedRounds;
  const bool quick = vantrel::bench::quickMode(argc, argv);
  const int rounds = quick ? 9 : 15;
  keepToOneProcessor();
  vantrel::bench::BenchPlatform setup("copy-bench", vantrel::bench::memoryFolder());
  const fs::path root = setup.root();
  const fs::path package = setup.package();
  makeTree(package / "www", 2000);
  setup.install();

  // The launch makes the copy durable before it records the version; the
  // copy alone is compared with cp -r, the durable copy with cp -r && sync.
  // Each copy starts from no copy and nothing left to write back.
  const fs::path data = vantrel::VNTFileManagement::applicationDataDirectory();
  const auto fresh = [&] {
    fs::remove_all(root / "Library" / "NoCloud");
    fs::remove_all(root / "cp-copy");
    ::sync();
  };
  const auto copy = PairedRounds::alternate(
      rounds,
      [&] {
        fresh();
        const auto start = Clock::now();
        vantrel::VNTFileManagement::createDataDirectory();
        vantrel::VNTFileManagement::copyTree(package / "www", data,
                                             vantrel::platform::Durability::Deferred);
        return seconds(Clock::now() - start);
      },
      [&] {
        fresh();
        return runCp(package / "www", root / "cp-copy", false);
      });
  const auto durable = PairedRounds::alternate(
      rounds,
      [&] {
        fresh();
        const auto start = Clock::now();
        vantrel::VNTFileManagement::createDataDirectory();
        vantrel::VNTFileManagement::copyAcrossCoreFiles();
        return seconds(Clock::now() - start);
      },
      [&] {
        fresh();
        return runCp(package / "www", root / "cp-copy", true);
      });
  std::printf(
      "core-file copy: ours %.3f s, cp -r %.3f s, ratio %.2f (median of %d paired rounds:%s)\n",
      copy.figure(), copy.anchor(), copy.ratio(), copy.rounds(), copy.each().c_str());
  std::printf(
      "durable core-file copy: ours %.3f s, cp -r && sync %.3f s, ratio %.2f (median of %d paired "
      "rounds:%s)\n",
      durable.figure(), durable.anchor(), durable.ratio(), durable.rounds(),
      durable.each().c_str());
  vantrel::bench::summary("core-file copy", vantrel::bench::format("%.3f s", copy.figure()),
                          vantrel::bench::format("cp -r %.3f s", copy.anchor()), copy,
                          vantrel::bench::atMost(1.2));
  return 0;
}
