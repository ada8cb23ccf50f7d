// Unpacks a 100 MB, 2,000-entry package with LibarchiveUnzipper and with
// Info-ZIP's `unzip -q`, each in a child process, and prints the wall time
// ratio and the children's peak resident memory. A 25 MB package with the
// same entry count shows whether memory follows the package size. The
// times come from paired, alternating rounds. With --quick: the same sizes
// (the target is set at 100 MB), fewer rounds.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/network/LibarchiveUnzipper.h"
#include "support/BenchPlatform.h"
#include "support/Summary.h"
#include "support/TempDir.h"

namespace {

using vantrel::bench::median;

namespace fs = std::filesystem;

constexpr int kRuns = 9;
constexpr int kQuickRuns = 5;
constexpr int kEntries = 2000;

struct Sample {
  double seconds = 0;
  double peakMegabytes = 0;
};

// Runs `body` in a forked child; its exit status must be 0.
Sample inChild(const std::function<int()>& body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) _exit(body());
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed (status %d)\n", status);
    std::exit(1);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

Sample ours(const fs::path& zip, const fs::path& destination) {
  return inChild([&] {
    vantrel::Error error;
    if (vantrel::platform::LibarchiveUnzipper().unzip(zip, destination, &error)) return 0;
    std::fprintf(stderr, "unzip failed: %s\n", error.description.c_str());
    return 1;
  });
}

Sample infoZip(const fs::path& zip, const fs::path& destination) {
  return inChild([&] {
    execlp("unzip", "unzip", "-q", zip.c_str(), "-d", destination.c_str(),
           static_cast<char*>(nullptr));
    return 127;
  });
}

struct Result {
  vantrel::bench::PairedRounds seconds;
  double oursPeak, unzipPeak;
};

// Paired, alternating rounds after one untimed warm-up each, so both meet
// the same page cache; every run unpacks into a fresh folder.
Result compare(const fs::path& zip, const fs::path& work, int runs) {
  int fresh = 0;
  auto destination = [&] { return work / ("out" + std::to_string(fresh++)); };
  auto run = [&](Sample (*unpack)(const fs::path&, const fs::path&)) {
    const fs::path folder = destination();
    const Sample sample = unpack(zip, folder);
    fs::remove_all(folder);
    return sample;
  };
  run(ours);
  run(infoZip);
  double oursPeak = 0, unzipPeak = 0;
  auto seconds = vantrel::bench::PairedRounds::alternate(
      runs,
      [&] {
        const Sample sample = run(ours);
        oursPeak = std::max(oursPeak, sample.peakMegabytes);
        return sample.seconds;
      },
      [&] {
        const Sample sample = run(infoZip);
        unzipPeak = std::max(unzipPeak, sample.peakMegabytes);
        return sample.seconds;
      });
  return {std::move(seconds), oursPeak, unzipPeak};
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = vantrel::bench::quickMode(argc, argv);
  const int runs = quick ? kQuickRuns : kRuns;
  const int largeSize = 100;
  const int smallSize = 25;
  if (!vantrel::bench::programOnPath("unzip")) {
    vantrel::bench::notMeasured(vantrel::bench::format("unzip %d MB package", largeSize),
                                "no unzip to compare with", vantrel::bench::atMost(1.0));
    return 0;
  }
  // In memory: the figure is the unpacking's own work, and on a disk shared
  // with builds the write-back of each round's 100 MB swung the ratio from
  // 0.44 to 0.58 between a full run and a quick one.
  const vantrel::testing::TempDir scratch("unzip-bench", vantrel::bench::memoryFolder());
  const fs::path& work = scratch.path();

  // A child that does nothing: what fork alone leaves in ru_maxrss.
  const double floor = inChild([] { return 0; }).peakMegabytes;

  std::vector<double> oursPeakBySize;
  std::vector<Result> results;
  for (const int megabytes : {largeSize, smallSize}) {
    const fs::path zip = work / ("package" + std::to_string(megabytes) + ".zip");
    vantrel::bench::makeSamplePackage(zip, kEntries, megabytes * 1000 * 1000);
    const Result r = compare(zip, work, runs);
    results.push_back(r);
    std::printf(
        "unzip %dMB/%d entries (%.1f MB zip): ours %.3f s, unzip -q %.3f s, ratio %.2f (median "
        "of %d paired rounds:%s); peak RSS ours %.1f MB, unzip %.1f MB\n",
        megabytes, kEntries, static_cast<double>(fs::file_size(zip)) / 1e6, r.seconds.figure(),
        r.seconds.anchor(), r.seconds.ratio(), r.seconds.rounds(), r.seconds.each().c_str(),
        r.oursPeak, r.unzipPeak);
    std::fflush(stdout);
    oursPeakBySize.push_back(r.oursPeak);
    fs::remove(zip);
  }
  std::printf("peak RSS ours: %d MB package %.1f MB, %d MB package %.1f MB (fork floor %.1f MB)\n",
              smallSize, oursPeakBySize[1], largeSize, oursPeakBySize[0], floor);
  const Result& large = results.front();
  vantrel::bench::summary(vantrel::bench::format("unzip %d MB package", largeSize),
                          vantrel::bench::format("%.3f s", large.seconds.figure()),
                          vantrel::bench::format("unzip -q %.3f s", large.seconds.anchor()),
                          large.seconds, vantrel::bench::atMost(1.0));
  return 0;
}
