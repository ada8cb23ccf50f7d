// Answers "queryEditionInformation" (type 4: the offered editions) through
// the headless shell (`vantrel-shell bridge`) for an offer of 50,000
// editions from a web service on loopback, then for a second offer that
// drops the first 1,000 (one in fifty) of them and adds as many new ones.
// Polls "getDownloadInformation" every 10 ms from the query until the
// editions' folders have settled (each offered edition's cover folder
// there, those of editions no longer offered gone) and times how long the
// main loop kept each poll waiting, until the shell's log says the main
// loop took it up: the figure is the median over the rounds of each round's
// longest such wait over both offers, held to a bound of 50 ms.
//
// The wait for each poll's answer is printed too. It also holds the time
// the answers ahead of it take on the shell's output: the offer's answer
// is a line of some 14 MB, which every answer after it waits behind.
//
// The library lies in /dev/shm where there is one: the figure is the main
// loop's, and a disk that discards every freed block would spend minutes
// removing the 100,000 folders of each round.
//
// A longest wait is one sample of each round, which fewer rounds cannot
// hold steady: a quick run makes the same five rounds as a full one.
//
//   offer_bench [--quick] [EDITIONS]   (default 50000)
#include <dirent.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/BenchPlatform.h"
#include "support/HeadlessShell.h"
#include "support/LoopbackServing.h"
#include "support/Summary.h"

namespace {

using vantrel::bench::format;
using vantrel::bench::HeadlessShell;
using vantrel::bench::median;
using vantrel::bench::Poller;

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kEditions = 50000;
constexpr int kRounds = 5;
constexpr double kLongestStallBoundMs = 50;
// How long the folders may take to settle before the round goes on
// without them (the figure still counts every wait until then).
constexpr auto kSettleBound = std::chrono::seconds(120);
constexpr auto kSettleCheckEvery = std::chrono::milliseconds(250);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "offer_bench: %s\n", what.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The editions first .. first + count - 1 as the web service lists them,
// small enough that 50,000 fit in the shell's bound on an answer.
std::string offerBody(int first, int count) {
  json list = json::array();
  for (int id = first; id < first + count; ++id)
    list.push_back({{"edition_id", id},
                    {"edition_application_id", 7},
                    {"edition_orientation", 1},
                    {"edition_title", "Issue " + std::to_string(id)},
                    {"edition_internal_time_public", 1700000000 + id}});
  return json{{"success", 1},
              {"message", {{"code", 0}, {"text", ""}}},
              {"result", {{"edition_list", std::move(list)}}}}
      .dump();
}

// The product's web service on loopback, answering the offer set last.
class Server {
 public:
  Server() {
    server_.Post("/index.php/ws/get_available_editions", [this](const auto&, auto& out) {
      std::shared_ptr<const std::string> body;
      {
        std::lock_guard lock(mutex_);
        body = body_;
      }
      out.set_content(*body, "application/json");
    });
    serving_.emplace(server_);
  }
  std::string url() const { return serving_->url(); }
  void offer(std::shared_ptr<const std::string> body) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
  }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  std::shared_ptr<const std::string> body_ = std::make_shared<std::string>("{}");
  std::optional<vantrel::bench::LoopbackServing> serving_;
};

// The numeric names in the data directory: the editions' folders.
std::vector<int> editionFolders(const fs::path& data) {
  std::vector<int> ids;
  DIR* dir = ::opendir(data.c_str());
  if (!dir) return ids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.empty() &&
        std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      ids.push_back(std::atoi(entry->d_name));
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Whether the data directory holds the folders of exactly `first` ..
// `first + count - 1`, the last one's cover folder in it.
bool settled(const fs::path& data, int first, int count) {
  const auto ids = editionFolders(data);
  if (ids.size() != static_cast<std::size_t>(count) || ids.front() != first ||
      ids.back() != first + count - 1)
    return false;
  return fs::is_directory(data / std::to_string(first + count - 1) / "Cover_image");
}

// The longest wait, in seconds, of the polls the main loop took up while
// it was watched: read from the shell's log on a thread of its own.
class PickupWatch {
 public:
  PickupWatch(HeadlessShell& shell, Poller& poller)
      : thread_([this, &shell, &poller] {
          while (const auto line = shell.nextLogLine())
            if (const auto wait = poller.pickupOf(*line)) {
              std::lock_guard lock(mutex_);
              longest_ = std::max(longest_, *wait);
              ++seen_;
            }
        }) {}
  // Reads until the shell's log ends.
  ~PickupWatch() { thread_.join(); }

  // The longest wait since the last call; nothing when the log named no
  // poll since then (a log that no longer carries the arguments), which
  // must not read as a main loop that never waited.
  std::optional<double> takeLongest() {
    std::lock_guard lock(mutex_);
    if (std::exchange(seen_, 0) == 0) return std::nullopt;
    return std::exchange(longest_, 0.0);
  }

 private:
  std::mutex mutex_;
  double longest_ = 0;
  int seen_ = 0;
  std::thread thread_;
};

struct Offer {
  std::optional<double> longestPickup;  // seconds; nothing when no poll was seen
  double longestWait = 0;               // seconds until the answer was read
  double answered = 0;                  // seconds from the call to its answer
  double settled = -1;  // seconds from the call until the folders settled; -1: never
};

// Asks for the offered editions while polling, and reads until the answer
// has come and the folders have settled (or the bound has passed).
Offer answerOffer(HeadlessShell& shell, Poller& poller, PickupWatch& pickups, const fs::path& data,
                  const std::string& id, int first, int count) {
  Offer result;
  pickups.takeLongest();
  const auto start = Clock::now();
  shell.send({{"id", id}, {"action", "queryEditionInformation"}, {"args", {4}}});
  const std::string answerPrefix = "{\"id\":\"" + id + "\"";
  auto nextCheck = start;
  for (auto line = shell.nextLine(); line; line = shell.nextLine()) {
    // The answer is megabytes long: it is checked as text, so that reading
    // it does not delay the polls' answers behind it.
    if (line->text.compare(0, answerPrefix.size(), answerPrefix) == 0) {
      result.answered = std::chrono::duration<double>(line->readAt - start).count();
      std::size_t listed = 0;
      for (auto at = line->text.find("edition_id"); at != std::string::npos;
           at = line->text.find("edition_id", at + 1))
        ++listed;
      if (line->text.find("\\\"success\\\":\\\"TRUE\\\"") == std::string::npos ||
          listed != static_cast<std::size_t>(count))
        die(format("the offer was answered with %zu editions, not %d: %.200s", listed, count,
                   line->text.c_str()));
      continue;
    }
    const json parsed = json::parse(line->text, nullptr, false);
    if (const auto wait = poller.waitOf(parsed, line->readAt))
      result.longestWait = std::max(result.longestWait, *wait);
    if (result.answered == 0 || Clock::now() < nextCheck) continue;
    nextCheck = Clock::now() + kSettleCheckEvery;
    if (settled(data, first, count)) {
      result.settled = secondsSince(start);
      break;
    }
    if (Clock::now() - start > kSettleBound) break;
  }
  result.longestPickup = pickups.takeLongest();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::bench::quickMode(argc, argv);  // the same rounds either way (see above)
  int editions = kEditions;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") != 0) editions = std::atoi(argv[i]);
  if (editions < 2) die("the offer needs at least two editions");
  const int rounds = kRounds;
  vantrel::bench::BenchPlatform setup("offer-bench");
  const fs::path memory = "/dev/shm";
  std::error_code noMemory;
  const vantrel::testing::TempDir libraries(
      "offer-bench", fs::is_directory(memory, noMemory) ? memory : setup.root());

  // The second offer drops the first editions of the first and adds as
  // many new ones.
  const int second = 1 + std::max(1, editions / 50);
  const auto emptyOffer = std::make_shared<const std::string>(offerBody(1, 0));
  const auto firstOffer = std::make_shared<const std::string>(offerBody(1, editions));
  const auto secondOffer = std::make_shared<const std::string>(offerBody(second, editions));
  std::printf("offers of %d editions: %.1f MB each; libraries in %s\n", editions,
              static_cast<double>(firstOffer->size()) / 1e6, libraries.path().c_str());
  std::fflush(stdout);
  Server server;

  std::vector<double> longest;
  std::string each;
  for (int round = 0; round < rounds; ++round) {
    const fs::path library = libraries.path() / ("run" + std::to_string(round));
    const fs::path data = library / "NoCloud" / "VantrelDataDir";
    HeadlessShell shell(setup.package(), library, /*readLog=*/true);
    shell.send(
        {{"id", "s"}, {"action", "setApplicationSchema"}, {"args", {"LOCAL", server.url()}}});
    shell.answerTo("s");
    // The first request loads the shell's network services; an empty
    // offer takes that out of the figure.
    server.offer(emptyOffer);
    shell.send({{"id", "w"}, {"action", "queryEditionInformation"}, {"args", {4}}});
    shell.answerTo("w");
    Offer one, two;
    {
      Poller poller(shell);
      PickupWatch pickups(shell, poller);
      server.offer(firstOffer);
      one = answerOffer(shell, poller, pickups, data, "q1", 1, editions);
      server.offer(secondOffer);
      two = answerOffer(shell, poller, pickups, data, "q2", second, editions);
      poller.stop();
      shell.finish();
    }
    fs::remove_all(library);

    if (!one.longestPickup || !two.longestPickup) {
      vantrel::bench::notMeasured(
          format("longest main-loop stall answering an offer of %d editions", editions),
          "the shell's log named none of the polls", vantrel::bench::atMost(1));
      return 0;
    }
    const double wait = std::max(*one.longestPickup, *two.longestPickup) * 1000;
    longest.push_back(wait);
    each += format(" %.1f", wait);
    for (const auto& [name, offer] : {std::pair{"first", one}, std::pair{"second", two}})
      std::printf(
          "round %d, %s offer: answered in %.3f s, folders settled %s, longest wait for the main "
          "loop %.1f ms (for an answer %.1f ms)\n",
          round + 1, name, offer.answered,
          offer.settled < 0 ? "not within the bound" : format("in %.3f s", offer.settled).c_str(),
          *offer.longestPickup * 1000, offer.longestWait * 1000);
    std::fflush(stdout);
  }
  const double wait = median(longest);
  std::printf(
      "getDownloadInformation every 10 ms while answering an offer of %d editions: longest wait "
      "for the main loop %.1f ms (median of %d rounds:%s ms)\n",
      editions, wait, rounds, each.c_str());
  vantrel::bench::summary(
      format("longest main-loop stall answering an offer of %d editions", editions),
      format("%.1f ms", wait), format("bound %.0f ms", kLongestStallBoundMs),
      wait / kLongestStallBoundMs, "<= 1", wait <= kLongestStallBoundMs);
  return 0;
}
