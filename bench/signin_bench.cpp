// Sign-ins ("loginUser") through the headless host against a loopback web
// service, four in flight as a page that waits for its answers would keep
// them, and two rows:
// - the rate, against raw form POSTs made with libcurl (four in flight on
//   reused connections) to the same service, in paired, alternating rounds
//   (500 sign-ins against 1,500 POSTs) over four sessions of the host;
// - the host's peak resident memory after 10,000 sign-ins against its peak
//   after the first 1,000 of them, in the first session.
// The memory row needs the 10,000 sign-ins, so a quick run makes the same
// rounds as a full one.
//
// The library lies in /dev/shm where there is one: each sign-in stores its
// token durably, and on a disk shared with builds the wait for the disk
// would decide the figure (it swings several times over from minute to
// minute), where the figure is meant to be the host's own work.

#include <curl/curl.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/BenchPlatform.h"
#include "support/HeadlessShell.h"
#include "support/LoopbackServing.h"
#include "support/Summary.h"

namespace {

using vantrel::bench::format;
using vantrel::bench::HeadlessShell;
using vantrel::bench::PairedRounds;

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Rounds short enough that each pair meets the same load of the machine,
// long enough (about 0.1 s a side) that a wait for a core or a timer does
// not decide one: rounds of 250 on each side swung the median by a third
// from run to run. The raw POSTs are quicker, so they make more of them.
constexpr int kPerRound = 500;
constexpr int kRawPerRound = 1500;
constexpr int kRounds = 20;  // 10,000 sign-ins: the memory row's count
// One session's median moved with where its processes ran: three later
// sessions add rounds of their own.
constexpr int kSessions = 4;
constexpr int kRoundsPerLaterSession = 6;
constexpr int kFewer = 1000;
constexpr int kInFlight = 4;
// A sign-in through the host, with its bridge call, its command and the
// durable store of its token, costs at most five raw POSTs.
const vantrel::bench::Target kRateTarget = vantrel::bench::atLeast(0.2);
const vantrel::bench::Target kMemoryTarget = vantrel::bench::atMost(1.1);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "signin_bench: %s\n", what.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The peak resident memory of a running process so far (VmHWM), in MB.
double peakMB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  die("no peak memory for the host");
}

// Sign-ins per second over `count` more sign-ins of the session, keeping
// kInFlight of them in flight.
double signIns(HeadlessShell& shell, int& sent, int count) {
  const auto send = [&] {
    shell.send({{"id", "l" + std::to_string(sent++)},
                {"action", "loginUser"},
                {"args", {"ann@example.com", "pw"}}});
  };
  const auto start = Clock::now();
  int issued = 0, answered = 0;
  for (; issued < std::min(kInFlight, count); ++issued) send();
  while (answered < count) {
    const json line = shell.next();
    if (line.is_null()) die("the host ended during the sign-ins");
    if (line.value("id", "").rfind('l', 0) != 0) continue;
    const json answer = json::parse(line.value("message", ""), nullptr, false);
    if (!answer.is_object() || answer.value("success", "") != "TRUE")
      die("a sign-in failed: " + line.dump());
    ++answered;
    if (issued < count) {
      send();
      ++issued;
    }
  }
  return count / secondsSince(start);
}

// Raw form POSTs per second: `count` of them with libcurl's multi
// interface, kInFlight at a time on reused connections, each answer read
// whole.
class RawPosts {
 public:
  explicit RawPosts(std::string url) : url_(std::move(url)), multi_(curl_multi_init()) {
    for (int i = 0; i < kInFlight; ++i) {
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
      curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &RawPosts::keep);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received_);
      easies_.push_back(easy);
    }
  }
  ~RawPosts() {
    for (CURL* easy : easies_) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi_);
  }
  RawPosts(const RawPosts&) = delete;
  RawPosts& operator=(const RawPosts&) = delete;

  double perSecond(int count) {
    const auto start = Clock::now();
    int issued = 0, answered = 0;
    for (; issued < std::min(kInFlight, count); ++issued)
      curl_multi_add_handle(multi_, easies_[static_cast<std::size_t>(issued)]);
    int running = 0;
    while (answered < count) {
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (message->data.result != CURLE_OK || status != 200) die("a raw POST failed");
        curl_multi_remove_handle(multi_, easy);
        ++answered;
        if (issued < count) {
          curl_multi_add_handle(multi_, easy);
          ++issued;
        }
      }
      if (answered < count) curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
    return count / secondsSince(start);
  }

 private:
  static constexpr const char* kBody = "email=ann%40example.com&password=pw";
  static std::size_t keep(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
  }
  std::string url_;
  CURLM* multi_;
  std::vector<CURL*> easies_;
  std::string received_;
};

}  // namespace

int main(int argc, char** argv) {
  vantrel::bench::quickMode(argc, argv);  // the same rounds either way (see above)
  vantrel::bench::BenchPlatform setup("signin-bench");

  httplib::Server server;
  server.set_tcp_nodelay(true);
  const std::string answer =
      R"({"success": 1, "message": {"code": 0}, "result": {"user_authentication_token": "T", "name": "Ann"}})";
  server.Post("/index.php/ws/user_login", [&](const httplib::Request&, httplib::Response& out) {
    out.set_content(answer, "application/json");
  });
  const vantrel::bench::LoopbackServing serving(server);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) die("libcurl did not start");

  RawPosts raw(serving.url() + "/index.php/ws/user_login");
  raw.perSecond(2 * kInFlight);  // untimed: opens the connections
  PairedRounds rate;
  double peakAtFewer = 0, peakAtMore = 0;
  int warmUp = 0;
  std::string libraryFolder;
  for (int session = 0; session < kSessions; ++session) {
    const vantrel::testing::TempDir library("signin-bench", vantrel::bench::memoryFolder());
    libraryFolder = library.path().string();
    HeadlessShell shell(setup.package(), library.path());
    shell.send(
        {{"id", "s"}, {"action", "setApplicationSchema"}, {"args", {"LOCAL", serving.url()}}});
    shell.answerTo("s");
    // Untimed: the host loads its network services on its first request
    // and opens its connections.
    int sent = 0;
    signIns(shell, sent, 2 * kInFlight);
    warmUp = sent;
    // The first session makes the memory row's sign-ins; the others add
    // rounds from fresh processes, whose placement on the cores differs.
    const bool first = session == 0;
    rate.alternateMore(
        first ? kRounds : kRoundsPerLaterSession,
        [&] {
          const double perSecond = signIns(shell, sent, kPerRound);
          if (first && peakAtFewer == 0 && sent - warmUp >= kFewer)
            peakAtFewer = peakMB(shell.pid());
          return perSecond;
        },
        [&] { return raw.perSecond(kRawPerRound); });
    if (first) peakAtMore = peakMB(shell.pid());
    shell.finish();
  }
  curl_global_cleanup();

  const int fewer = kFewer, more = kPerRound * kRounds;
  std::printf(
      "sign-ins through the headless host (%d in flight): %.0f/s; raw form POSTs with libcurl: "
      "%.0f/s; ratio %.2f (median of %d paired rounds of %d:%s); library in %s\n",
      kInFlight, rate.figure(), rate.anchor(), rate.ratio(), rate.rounds(), kPerRound,
      rate.each().c_str(), libraryFolder.c_str());
  std::printf("peak resident memory of the host: %.1f MB after %d sign-ins, %.1f MB after %d\n",
              peakAtFewer, fewer + warmUp, peakAtMore, more + warmUp);
  vantrel::bench::summary("sign-ins per second", format("%.0f/s", rate.figure()),
                          format("raw libcurl POSTs %.0f/s", rate.anchor()), rate, kRateTarget);
  PairedRounds memory;
  memory.add(peakAtMore, peakAtFewer);
  vantrel::bench::summary(format("peak RSS, %d vs %d sign-ins", more, fewer),
                          format("%.1f MB", peakAtMore), format("%.1f MB", peakAtFewer), memory,
                          kMemoryTarget);
  return 0;
}
