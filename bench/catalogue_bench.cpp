// The edition catalogue at start with 1,000 installed editions, against
// reading the same files' bytes alone (the registry and every metadata
// file), and the page list of an edition with 1,000 pages, against listing
// its folder; each anchor is measured side by side in paired, alternating
// rounds of the same run, so that the ratios compare across machines.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "editions/VNTEditionManagement.h"
#include "support/BenchPlatform.h"
#include "support/Summary.h"

namespace {

using vantrel::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The target is set at 1,000 editions: fewer make the load's fixed costs
// weigh more, so the quick run keeps the size and saves on rounds.
constexpr int kEditions = 1000;
constexpr int kPagesPerEdition = 20;  // what each metadata file lists
constexpr int kPagesOfLargeEdition = 1000;
constexpr int kRounds = 31;
constexpr int kQuickRounds = 15;
constexpr int kBatches = 3;
constexpr int kPageListCallsPerRound = 10;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "catalogue_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An edition as the web service lists it.
json editionJson(int id) {
  return {{"edition_id", id},
          {"edition_application_id", 77},
          {"edition_orientation", id % 3},
          {"edition_cover_image", "https://cdn.example.org/covers/" + std::to_string(id) + ".jpg"},
          {"edition_title", "Issue " + std::to_string(id)},
          {"edition_summary",
           "Stories, interviews and the week's listings in issue " + std::to_string(id) + "."},
          {"edition_internal_version", 3},
          {"edition_external_version", 2},
          {"edition_internal_time_public", 1700000000 + id * 604800},
          {"edition_external_time_public", 1700000000 + id * 604800},
          {"edition_internal_force_update", 0},
          {"edition_external_force_update", 0},
          {"edition_internal_public", 1},
          {"edition_external_public", 1},
          {"edition_download_size", 12345678}};
}

void touch(const fs::path& file) {
  std::ofstream out(file);
  if (!out) die("cannot write " + file.string());
  out << "<html></html>";
}

std::string pageName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "page_%03d.html", n);
  return name;
}

// Plain whole-file reads of the registry and of every metadata file.
std::size_t readBytesAlone(const fs::path& data, const std::vector<int>& ids) {
  std::size_t total = 0;
  char buffer[64 * 1024];
  const auto readAll = [&](const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot read " + file.string());
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      total += static_cast<std::size_t>(got);
    ::close(fd);
  };
  readAll(data / "installed_edition_IDs");
  for (const int id : ids) readAll(data / std::to_string(id) / "edition_metadata");
  return total;
}

// Lets a loaded catalogue go outside the clock, with all that its going
// costs. glibc puts the small blocks it frees back together only at the
// next large request, which would be the next load's first read: the next
// load would pay for this one's records, which a launch never has.
void forget(std::shared_ptr<vantrel::VNTEditionManagement> catalogue) {
  catalogue.reset();
  void* volatile request = std::malloc(64 * 1024);
  std::free(request);
}

// A plain listing of the names in a folder.
std::size_t listNames(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) die("cannot list " + folder.string());
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names.size();
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = vantrel::bench::quickMode(argc, argv);
  const int editions = kEditions;
  const int rounds = quick ? kQuickRounds : kRounds;
  vantrel::bench::BenchPlatform setup("catalogue-bench");
  setup.install();
  vantrel::Error error;
  const fs::path data = vantrel::VNTFileManagement::applicationDataDirectory();

  // The catalogue as a long-used installation leaves it, built the way the
  // shell builds it.
  const auto setupStart = Clock::now();
  std::vector<int> ids;
  {
    auto catalogue = vantrel::VNTEditionManagement::makeShared();
    for (int id = 1; id <= editions; ++id) {
      fs::create_directories(data / std::to_string(id));
      for (int n = 0; n < kPagesPerEdition; ++n) touch(data / std::to_string(id) / pageName(n));
      auto edition = std::make_shared<vantrel::VNTEdition>(editionJson(id), std::nullopt);
      if (!catalogue->installEdition(edition, &error)) die("install failed: " + error.description);
      ids.push_back(id);
    }
  }
  std::printf("setup: %d editions of %d pages installed in %.1f s\n", editions, kPagesPerEdition,
              seconds(Clock::now() - setupStart));

  std::size_t bytes = 0;
  // Each side of a round is the fastest of a few loads.
  const auto load = vantrel::bench::PairedRounds::alternate(
      rounds,
      [&] {
        return vantrel::bench::fastestOf(kBatches, [&] {
          const auto start = Clock::now();
          auto catalogue = vantrel::VNTEditionManagement::makeShared();
          const double took = seconds(Clock::now() - start);
          if (catalogue->installedEditions().size() != static_cast<std::size_t>(editions))
            die("the catalogue lost editions");
          forget(std::move(catalogue));
          return took / editions;
        });
      },
      [&] {
        return vantrel::bench::fastestOf(kBatches, [&] {
          const auto start = Clock::now();
          bytes = readBytesAlone(data, ids);
          return seconds(Clock::now() - start) / editions;
        });
      });
  std::printf(
      "catalogue load, %d editions: %.1f us per edition; reading the %.1f MB alone %.1f us per "
      "edition; ratio %.2f (median of %d paired rounds, %s)\n",
      editions, load.figure() * 1e6, bytes / 1e6, load.anchor() * 1e6, load.ratio(), load.rounds(),
      load.spread().c_str());
  vantrel::bench::summary(
      vantrel::bench::format("catalogue load, %d editions", editions),
      vantrel::bench::format("%.1f us/edition", load.figure() * 1e6),
      vantrel::bench::format("reading the bytes %.1f us/edition", load.anchor() * 1e6), load,
      vantrel::bench::atMost(2.5));

  // One edition with 1,000 pages beside a few other files.
  const int large = editions + 1;
  const fs::path largeFolder = data / std::to_string(large);
  fs::create_directories(largeFolder / "Cover_image");
  for (int n = 0; n < kPagesOfLargeEdition; ++n) touch(largeFolder / pageName(n));
  touch(largeFolder / "style.css");
  const vantrel::VNTEdition edition(editionJson(large), std::nullopt);
  auto catalogue = vantrel::VNTEditionManagement::makeShared();

  // Each side of a round is the fastest of a few calls.
  const auto pageList = vantrel::bench::PairedRounds::alternate(
      rounds,
      [&] {
        return vantrel::bench::fastestOf(kPageListCallsPerRound, [&] {
          const auto start = Clock::now();
          const auto pages = catalogue->pageURLsForEditionOnDisk(edition, &error);
          if (!pages || pages->size() != static_cast<std::size_t>(kPagesOfLargeEdition))
            die("wrong page list");
          return seconds(Clock::now() - start) / kPagesOfLargeEdition;
        });
      },
      [&] {
        return vantrel::bench::fastestOf(kPageListCallsPerRound, [&] {
          const auto start = Clock::now();
          if (listNames(largeFolder) != static_cast<std::size_t>(kPagesOfLargeEdition + 2))
            die("wrong listing");
          return seconds(Clock::now() - start) / kPagesOfLargeEdition;
        });
      });
  std::printf(
      "page list, %d pages: %.2f us per page; listing the folder alone %.2f us per page; ratio "
      "%.2f (median of %d paired rounds, %s)\n",
      kPagesOfLargeEdition, pageList.figure() * 1e6, pageList.anchor() * 1e6, pageList.ratio(),
      pageList.rounds(), pageList.spread().c_str());
  vantrel::bench::summary(
      vantrel::bench::format("page list, %d pages", kPagesOfLargeEdition),
      vantrel::bench::format("%.2f us/page", pageList.figure() * 1e6),
      vantrel::bench::format("listing the folder %.2f us/page", pageList.anchor() * 1e6), pageList,
      vantrel::bench::atMost(3));

  catalogue.reset();
  return 0;
}
