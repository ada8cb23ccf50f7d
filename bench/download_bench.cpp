// Downloads and installs an edition through the headless shell
// (`vantrel-shell bridge`, "downloadEdition") from a web service and
// package server on loopback, against `curl -o` followed by `unzip -q` of
// the same package in the same run. Prints the wall-time ratio (median of
// alternating rounds), the shell's peak resident memory for a package and
// for a larger one, and the longest wait for an answer to
// "getDownloadInformation" polled every 10 ms while a package installs
// (the median over nine installs of each one's longest wait). Then the
// bytes fetched over the network for a package whose connection the server
// drops three times at random points, against the package's size, and an
// install whose SHA-256 and Ed25519 signature are checked against one
// where nothing is (alternating rounds). Packages, libraries and the
// anchor's files lie in /dev/shm where there is one.
//
//   download_bench [--quick] [MEGABYTES [LARGE_MEGABYTES [ENTRIES]]]
//   (default 100 400 2000; with --quick the same sizes in fewer rounds)
#include <fcntl.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/BenchPlatform.h"
#include "support/HeadlessShell.h"
#include "support/LoopbackServing.h"
#include "support/PackageSigning.h"
#include "support/Summary.h"

namespace {

using vantrel::bench::HeadlessShell;
using vantrel::bench::median;
using vantrel::bench::Poller;

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kMegabytes = 100;
constexpr int kLargeMegabytes = 400;
// The targets are set at these sizes: smaller packages are dominated by
// per-entry costs and would show a regression where there is none, so the
// quick run keeps the sizes and saves on rounds.
constexpr int kQuickMegabytes = 100;
constexpr int kQuickLargeMegabytes = 400;
constexpr int kEntries = 2000;
constexpr int kRounds = 9;
constexpr int kQuickRounds = 7;
constexpr int kPolledRounds = 9;
constexpr double kLongestWaitBoundMs = 50;
const vantrel::bench::Target kRatioTarget = vantrel::bench::atMost(0.7);
// The server drops this many connections per round of the resume row.
constexpr int kDrops = 3;
const vantrel::bench::Target kFetchedTarget = vantrel::bench::atMost(1.05);
const vantrel::bench::Target kCheckedTarget = vantrel::bench::atMost(1.05);

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The product's web service and the package server, on loopback. The
// package is streamed from its file, never held whole, with a strong ETag,
// so that a client can resume it with a range.
class Server {
 public:
  explicit Server(fs::path package) : package_(std::move(package)) {
    const auto answer = [](json result) {
      return json{{"success", 1}, {"message", {{"code", 0}, {"text", ""}}}, {"result", result}}
          .dump();
    };
    const json edition = {{"edition_id", 42},
                          {"edition_application_id", 7},
                          {"application_name", "Bench"},
                          {"edition_orientation", 1},
                          {"edition_title", "Bench"}};
    server_.Post("/index.php/ws/download_edition", [=, this](const auto&, auto& out) {
      json result = {{"edition_url", url() + "/p.zip"}};
      {
        std::lock_guard lock(mutex_);
        result.update(vouching_);
      }
      out.set_content(answer(result), "application/json");
    });
    server_.Post("/index.php/ws/get_available_editions", [=](const auto&, auto& out) {
      out.set_content(answer({{"edition_list", json::array({edition})}}), "application/json");
    });
    server_.Get("/p.zip", [this](const auto&, httplib::Response& out) {
      const int fd = ::open(package_.c_str(), O_RDONLY | O_CLOEXEC);
      const auto size = static_cast<std::size_t>(fs::file_size(package_));
      // The next drop point (an offset in the package), if any is left.
      std::size_t dropAt = size;
      ++gets_;
      {
        std::lock_guard lock(mutex_);
        if (!drops_.empty()) {
          dropAt = drops_.front();
          drops_.erase(drops_.begin());
        }
      }
      // The package never changes: the library answers a Range itself.
      out.set_header("ETag", "\"bench\"");
      out.set_content_provider(
          size, "application/zip",
          [this, fd, dropAt](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= dropAt) return false;
            static thread_local std::vector<char> buffer(256 * 1024);
            const std::size_t wanted = std::min({length, buffer.size(), dropAt - offset});
            const ssize_t got = ::pread(fd, buffer.data(), wanted, static_cast<off_t>(offset));
            if (got <= 0 || !sink.write(buffer.data(), static_cast<std::size_t>(got))) return false;
            sent_ += static_cast<std::size_t>(got);
            return true;
          },
          [fd](bool) { ::close(fd); });
    });
    server_.set_tcp_nodelay(true);
    serving_.emplace(server_);
  }
  std::string url() const { return serving_->url(); }

  // The next GETs of the package drop their connection on reaching these
  // offsets, one each, in order.
  void dropAt(std::vector<std::size_t> offsets) {
    std::lock_guard lock(mutex_);
    drops_ = std::move(offsets);
  }
  // Members the download-edition answers carry ("sha256", "signature").
  void vouch(json members) {
    std::lock_guard lock(mutex_);
    vouching_ = std::move(members);
  }
  // Package bytes sent so far.
  std::size_t sent() const { return sent_; }
  // GETs of the package so far.
  int gets() const { return gets_; }

 private:
  fs::path package_;
  std::mutex mutex_;
  std::vector<std::size_t> drops_;
  json vouching_ = json::object();
  std::atomic<std::size_t> sent_{0};
  std::atomic<int> gets_{0};
  httplib::Server server_;
  std::optional<vantrel::bench::LoopbackServing> serving_;
};

struct Install {
  double seconds = 0;
  double peakMegabytes = 0;
  double longestPollWait = 0;    // seconds; 0 without polling
  std::string longestWaitWhile;  // the download's status the longest wait answered
  int polls = 0;
};

// One download and install into a fresh library, timed from the call to
// its answer.
// With `idlePolls`, nothing is downloaded: the shell is only polled that
// many times, for the longest wait of an idle shell on this machine.
Install shellInstall(const fs::path& package, const Server& server, const fs::path& library,
                     bool poll, int idlePolls = 0) {
  HeadlessShell shell(package, library);
  shell.send({{"id", "s"}, {"action", "setApplicationSchema"}, {"args", {"LOCAL", server.url()}}});
  shell.answerTo("s");
  Install result;
  const auto start = Clock::now();
  if (idlePolls == 0)
    shell.send({{"id", "d"}, {"action", "downloadEdition"}, {"args", {42, "null"}}});

  std::optional<Poller> poller;
  if (poll) poller.emplace(shell);
  for (json line = shell.next(); !line.is_null(); line = shell.next()) {
    if (const auto wait = poller ? poller->waitOf(line) : std::nullopt) {
      if (*wait > result.longestPollWait) {
        result.longestPollWait = *wait;
        const json answer = json::parse(line["message"].get<std::string>(), nullptr, false);
        const json& downloads = answer.is_object() ? answer["downloads"] : json();
        result.longestWaitWhile = downloads.is_array() && !downloads.empty()
                                      ? downloads[0].value("download_status", "?")
                                      : "idle";
      }
      if (++result.polls == idlePolls) break;
      continue;
    }
    if (line.value("id", "") != "d") continue;
    result.seconds = secondsSince(start);
    const json answer = json::parse(line["message"].get<std::string>());
    if (answer.value("success", "") != "TRUE") {
      std::fprintf(stderr, "the install failed: %s\n", answer.dump().c_str());
      std::exit(1);
    }
    break;
  }
  if (poller) poller->stop();
  result.peakMegabytes = shell.finish();
  return result;
}

int runChild(const std::vector<const char*>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `curl -o` then `unzip -q`, timed together.
double anchorInstall(const Server& server, const fs::path& folder) {
  fs::create_directories(folder);
  const std::string zip = (folder / "p.zip").string();
  const std::string url = server.url() + "/p.zip";
  const std::string out = (folder / "out").string();
  const auto start = Clock::now();
  if (runChild({"curl", "-s", "-o", zip.c_str(), url.c_str(), nullptr}) != 0 ||
      runChild({"unzip", "-q", zip.c_str(), "-d", out.c_str(), nullptr}) != 0) {
    std::fprintf(stderr, "curl or unzip failed\n");
    std::exit(1);
  }
  return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  using vantrel::bench::format;
  using vantrel::bench::summary;
  const bool quick = vantrel::bench::quickMode(argc, argv);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") != 0) sizes.push_back(std::atoi(argv[i]));
  const int megabytes = sizes.size() > 0 ? sizes[0] : quick ? kQuickMegabytes : kMegabytes;
  const int largeMegabytes = sizes.size() > 1 ? sizes[1]
                             : quick          ? kQuickLargeMegabytes
                                              : kLargeMegabytes;
  const int entries = sizes.size() > 2 ? sizes[2] : kEntries;
  const int rounds = quick ? kQuickRounds : kRounds;
  // Both sides work in memory: the shell's install ends in a sync of its
  // file system, which on a disk shared with builds also waits for all
  // they wrote, and would decide the figure.
  vantrel::bench::BenchPlatform setup("download-bench", vantrel::bench::memoryFolder());
  const fs::path work = setup.root();
  int fresh = 0;
  const auto freshFolder = [&] { return work / ("run" + std::to_string(fresh++)); };
  const auto clean = [](const fs::path& folder) { fs::remove_all(folder); };
  // Each run starts with nothing left to write back (untimed): the shell's
  // install syncs its file system, which would otherwise also write out
  // whatever the run before it left, the anchor's 100 MB included.
  const auto oursWith = [&](const fs::path& package, const Server& server, bool poll) {
    ::sync();
    const fs::path folder = freshFolder();
    const Install install = shellInstall(package, server, folder, poll);
    clean(folder);
    return install;
  };
  const auto ours = [&](const Server& server, bool poll) {
    return oursWith(setup.package(), server, poll);
  };
  const auto anchor = [&](const Server& server) {
    ::sync();
    const fs::path folder = freshFolder();
    const double seconds = anchorInstall(server, folder);
    clean(folder);
    return seconds;
  };

  const fs::path zip = work / "package.zip";
  vantrel::bench::makeSamplePackage(zip, entries, megabytes * 1000LL * 1000LL);
  double peak = 0;
  {
    Server server(zip);
    // One untimed run each, so that both meet the same page cache.
    ours(server, false);
    anchor(server);

    // Paired rounds, the order alternating so that neither side always
    // meets the page cache the other left.
    const std::string ratioName = format("download+install %d MB package", megabytes);
    if (!vantrel::bench::programOnPath("curl") || !vantrel::bench::programOnPath("unzip")) {
      vantrel::bench::notMeasured(ratioName, "no curl or unzip to compare with", kRatioTarget);
    } else {
      const auto install = vantrel::bench::PairedRounds::alternate(
          rounds,
          [&] {
            const Install install = ours(server, false);
            peak = std::max(peak, install.peakMegabytes);
            return install.seconds;
          },
          [&] { return anchor(server); });
      std::printf(
          "download+install %d MB/%d entries (%.1f MB zip): shell %.3f s, curl -o + unzip -q %.3f "
          "s, ratio %.2f (median of %d paired rounds:%s)\n",
          megabytes, entries, static_cast<double>(fs::file_size(zip)) / 1e6, install.figure(),
          install.anchor(), install.ratio(), install.rounds(), install.each().c_str());
      summary(ratioName, format("%.3f s", install.figure()),
              format("curl -o + unzip -q %.3f s", install.anchor()), install, kRatioTarget);
    }
    std::fflush(stdout);

    // The longest wait of each polled install; the median of them is the
    // figure, as one stall of the machine (two cores shared with builds)
    // would otherwise decide it alone. A stall is held to a fixed bound:
    // the figure is each round's wait against it. An idle shell polled as
    // often, after each install, shows what the machine alone adds.
    vantrel::bench::PairedRounds waits;
    std::vector<double> idleWaits;
    std::string each;
    for (int round = 0; round < kPolledRounds; ++round) {
      const Install polled = ours(server, true);
      peak = std::max(peak, polled.peakMegabytes);
      waits.add(polled.longestPollWait * 1000, kLongestWaitBoundMs);
      each += format(" %.1f (%s)", polled.longestPollWait * 1000, polled.longestWaitWhile.c_str());
      const fs::path folder = freshFolder();
      idleWaits.push_back(
          shellInstall(setup.package(), server, folder, true, polled.polls).longestPollWait * 1000);
      clean(folder);
    }
    std::printf("peak RSS of the shell, %d MB package: %.1f MB\n", megabytes, peak);
    std::printf(
        "getDownloadInformation every 10 ms during a %d MB install: longest wait %.1f ms (median "
        "of %d installs:%s ms); an idle shell polled as often: %.1f ms\n",
        megabytes, waits.figure(), waits.rounds(), each.c_str(), median(idleWaits));
    std::fflush(stdout);
    summary(format("longest getDownloadInformation wait, %d MB install", megabytes),
            format("%.1f ms", waits.figure()),
            format("bound %.0f ms (idle shell %.1f ms)", kLongestWaitBoundMs, median(idleWaits)),
            waits, vantrel::bench::below(1));

    // The bytes a download fetches when its connection drops three times
    // at random points, against the package's size (what a download that
    // never restarts would fetch).
    std::mt19937 random(20261214);
    const auto size = static_cast<std::size_t>(fs::file_size(zip));
    vantrel::bench::PairedRounds fetched;
    const int getsBefore = server.gets();
    for (int round = 0; round < (quick ? 3 : 5); ++round) {
      std::vector<std::size_t> drops;
      std::uniform_int_distribution<std::size_t> at(size / 20, size - size / 20);
      for (int drop = 0; drop < kDrops; ++drop) drops.push_back(at(random));
      std::sort(drops.begin(), drops.end());
      server.dropAt(drops);
      const std::size_t before = server.sent();
      ours(server, false);
      fetched.add(static_cast<double>(server.sent() - before), static_cast<double>(size));
    }
    server.dropAt({});
    std::printf(
        "bytes fetched for a %d MB package dropped %d times at random points: %.1f MB, %.3f of "
        "the package (rounds:%s; %d GETs in %d rounds)\n",
        megabytes, kDrops, fetched.figure() / 1e6, fetched.ratio(), fetched.each().c_str(),
        server.gets() - getsBefore, fetched.rounds());
    summary(format("bytes fetched, %d MB package dropped %d times", megabytes, kDrops),
            format("%.1f MB", fetched.figure() / 1e6), format("package %.1f MB", size / 1e6),
            fetched, kFetchedTarget);
    std::fflush(stdout);

    // The same install with the package's SHA-256 and Ed25519 signature
    // checked, against one where the app names no key and the service
    // gives no digest.
    const std::string digest = vantrel::testing::sha256OfFile(zip);
    const vantrel::testing::SigningKey key;
    const std::string publicKey = key.publicKeyBase64();
    const std::string signature = key.signBase64(digest);
    const fs::path signedPackage = work / "signed-package";
    fs::copy(setup.package(), signedPackage, fs::copy_options::recursive);
    std::string info;
    {
      std::ifstream in(signedPackage / "Info.plist");
      info.assign(std::istreambuf_iterator<char>(in), {});
    }
    info.insert(info.rfind("</dict>"),
                "<key>VantrelEditionPublicKey</key><string>" + publicKey + "</string>");
    std::ofstream(signedPackage / "Info.plist") << info;
    const std::string hexDigest = vantrel::testing::hexOf(digest);
    const auto checked = vantrel::bench::PairedRounds::alternate(
        rounds,
        [&] {
          server.vouch({{"sha256", hexDigest}, {"signature", signature}});
          return oursWith(signedPackage, server, false).seconds;
        },
        [&] {
          server.vouch(json::object());
          return ours(server, false).seconds;
        });
    server.vouch(json::object());
    std::printf(
        "download+install %d MB with SHA-256 and signature checked: %.3f s, unchecked %.3f s, "
        "ratio %.3f (median of %d paired rounds:%s)\n",
        megabytes, checked.figure(), checked.anchor(), checked.ratio(), checked.rounds(),
        checked.each().c_str());
    summary(format("download+install %d MB, digest and signature checked", megabytes),
            format("%.3f s", checked.figure()), format("unchecked %.3f s", checked.anchor()),
            checked, kCheckedTarget);
    std::fflush(stdout);
  }
  fs::remove(zip);

  if (largeMegabytes > 0) {
    const fs::path large = work / "large.zip";
    vantrel::bench::makeSamplePackage(large, entries, largeMegabytes * 1000LL * 1000LL);
    Server server(large);
    const Install install = ours(server, false);
    std::printf("peak RSS of the shell, %d MB package: %.1f MB (install %.3f s)\n", largeMegabytes,
                install.peakMegabytes, install.seconds);
    // One install of each size: memory does not wander with the machine's
    // load as times do.
    vantrel::bench::PairedRounds memory;
    memory.add(install.peakMegabytes, peak);
    summary(format("peak RSS, %d MB vs %d MB package", largeMegabytes, megabytes),
            format("%.1f MB", install.peakMegabytes), format("%.1f MB", peak), memory,
            vantrel::bench::atMost(1.10));
  }
  return 0;
}
