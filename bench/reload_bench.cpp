// Live reload of `vantrel-shell run --dev`: from the save of the start page
// under the package's www/ to the new page's first request, in a window
// under Xvfb. The page asks a loopback service for /seen?v=N as soon as it
// starts; a round writes version N and times its arrival. A latency has no
// anchor to stand beside: each round is held to the bound the reload
// promises, 300 ms.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/linux/window/VirtualDisplay.h"
#include "support/BenchPlatform.h"
#include "support/LoopbackServing.h"
#include "support/Summary.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vantrel::bench::format;

constexpr double kBoundMs = 300;
const std::string kName = "live reload: save under www/ to the new page";
const auto kTarget = vantrel::bench::atMost(1);

// Hears the pages' requests and when each version first arrived.
class SeenService {
 public:
  SeenService() {
    server_.Get("/seen", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        const int version = std::atoi(request.get_param_value("v").c_str());
        if (!arrivals_.count(version)) arrivals_[version] = Clock::now();
      }
      changed_.notify_all();
      response.set_header("Access-Control-Allow-Origin", "*");
      response.set_content("ok", "text/plain");
    });
    serving_ = std::make_unique<vantrel::bench::LoopbackServing>(server_);
  }

  std::string url() const { return serving_->url(); }

  // When `version` arrived; nothing after ten seconds.
  std::optional<Clock::time_point> waitFor(int version) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return arrivals_.count(version) > 0; }))
      return std::nullopt;
    return arrivals_[version];
  }

 private:
  httplib::Server server_;
  std::unique_ptr<vantrel::bench::LoopbackServing> serving_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Clock::time_point> arrivals_;
};

std::string page(const std::string& url, int version) {
  return "<!DOCTYPE html><html><head><script>fetch('" + url + "/seen?v=" + std::to_string(version) +
         "');</script></head><body><p>version " + std::to_string(version) + "</p></body></html>\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Fifteen rounds take seconds, and five let one slow round move the
  // median: a quick run makes them all.
  vantrel::bench::quickMode(argc, argv);
  const int rounds = 15;
  vantrel::Error error;
  auto display = vantrel::platform::VirtualDisplay::startIfNeeded({1280, 1024}, &error);
  if (!display && !vantrel::platform::VirtualDisplay::processHasDisplay()) {
    vantrel::bench::notMeasured(kName, "no display: " + error.description, kTarget);
    return 0;
  }
  vantrel::bench::BenchPlatform setup("reload");
  const fs::path package = setup.package();
  SeenService service;
  std::ofstream(package / "www" / "maintenance.html") << page(service.url(), 0);

  // The shell the build put beside this benchmark's folder.
  const std::string shell =
      (fs::canonical("/proc/self/exe").parent_path().parent_path() / "vantrel-shell").string();
  const std::string library = (setup.root() / "ReloadLibrary").string();
  std::vector<std::string> arguments{shell,       "run",  "--dev", "--package", package.string(),
                                     "--library", library};
  std::vector<char*> argvOut;
  for (auto& argument : arguments) argvOut.push_back(argument.data());
  argvOut.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argvOut[0], &actions, nullptr, argvOut.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    vantrel::bench::notMeasured(kName, "the shell could not be started", kTarget);
    return 0;
  }

  vantrel::bench::PairedRounds latencies;
  std::string each;
  bool complete = service.waitFor(0).has_value();
  for (int round = 1; complete && round <= rounds; ++round) {
    const auto saved = Clock::now();
    std::ofstream(package / "www" / "maintenance.html") << page(service.url(), round);
    const auto seen = service.waitFor(round);
    if (!seen) {
      complete = false;
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(*seen - saved).count();
    latencies.add(ms, kBoundMs);
    each += format(" %.0f", ms);
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  if (!complete || latencies.rounds() == 0) {
    vantrel::bench::notMeasured(kName, "the page did not reload", kTarget);
    return 0;
  }
  std::printf("save to the new page's first request, %d rounds:%s ms\n", latencies.rounds(),
              each.c_str());
  std::fflush(stdout);
  vantrel::bench::summary(kName, format("%.0f ms", latencies.figure()),
                          format("bound %.0f ms", kBoundMs), latencies, kTarget);
  return 0;
}
