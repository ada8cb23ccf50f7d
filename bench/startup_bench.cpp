// Start-up of the shell. In a window under Xvfb: from process start to the
// ready event of the start page, against a bare WebKitGTK window (this
// program run again with --bare-window) that loads the same page, launched
// alternately in the same run. The page tells a loopback web service when
// it is ready: the shell's page on the bridge's ready event, the bare
// window's on DOMContentLoaded. Headless: a launch with nothing left to
// copy, from process start to its first answer (target: at most 20 ms).

#include <gtk/gtk.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/VirtualDisplay.h"
#include "support/BenchPlatform.h"
#include "support/LoopbackServing.h"
#include "support/Summary.h"

namespace {

using vantrel::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(60);
constexpr double kHeadlessBoundMs = 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
  std::exit(1);
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The start page: a little of what a real start page carries, and a ping
// to the loopback service once it is ready.
std::string startPage(int port) {
  return R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Start</title>
<style>body { font: 16px sans-serif; margin: 2em; } h1 { color: #333; }</style>
<script>
function ready() { new Image().src = 'http://127.0.0.1:)" +
         std::to_string(port) + R"(/ready?' + Date.now(); }
document.addEventListener('deviceready', ready);
document.addEventListener('DOMContentLoaded', function () { if (!window.cordova) ready(); });
</script></head><body><h1>Library</h1><p>Loading your editions.</p></body></html>)";
}

// Counts the pings of ready pages.
class ReadyService {
 public:
  ReadyService() {
    server_.Get("/ready", [this](const httplib::Request&, httplib::Response& out) {
      {
        std::lock_guard lock(mutex_);
        ++pings_;
      }
      changed_.notify_all();
      out.set_content("", "image/gif");
    });
    serving_.emplace(server_);
  }
  int port() const { return serving_->port(); }
  int pings() {
    std::lock_guard lock(mutex_);
    return pings_;
  }
  // Waits for the ping after `before`; false after kWait.
  bool waitBeyond(int before) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return pings_ > before; });
  }

 private:
  httplib::Server server_;
  std::optional<vantrel::bench::LoopbackServing> serving_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int pings_ = 0;
};

pid_t launch(const std::vector<std::string>& arguments) {
  const pid_t child = fork();
  if (child == 0) {
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

void stop(pid_t child) {
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
}

// Milliseconds from launching `arguments` to the page's ping.
double untilReady(ReadyService& service, const std::vector<std::string>& arguments) {
  const int before = service.pings();
  const auto start = Clock::now();
  const pid_t child = launch(arguments);
  const bool ready = service.waitBeyond(before);
  const double took = milliseconds(Clock::now() - start);
  stop(child);
  if (!ready) die("no ready page from " + arguments[0] + " " + arguments[1]);
  return took;
}

// Milliseconds from launching the headless host to its first answer.
double untilFirstAnswer(const fs::path& shell, const fs::path& package, const fs::path& library) {
  int toHost[2], fromHost[2];
  if (pipe(toHost) != 0 || pipe(fromHost) != 0) die("pipe");
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(toHost[0], STDIN_FILENO);
    dup2(fromHost[1], STDOUT_FILENO);
    if (!freopen("/dev/null", "w", stderr)) _exit(126);
    close(toHost[1]);
    close(fromHost[0]);
    execl(shell.c_str(), shell.c_str(), "bridge", "--package", package.c_str(), "--library",
          library.c_str(), "--linger-ms", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toHost[0]);
  close(fromHost[1]);
  const std::string call = R"({"id": "c1", "action": "getIconBadgeNumber", "args": []})"
                           "\n";
  if (write(toHost[1], call.data(), call.size()) != static_cast<ssize_t>(call.size()))
    die("cannot write to the host");
  FILE* out = fdopen(fromHost[0], "r");
  char line[4096];
  bool answered = false;
  while (!answered && std::fgets(line, sizeof line, out))
    answered = std::strstr(line, "\"c1\"") != nullptr;
  const double took = milliseconds(Clock::now() - start);
  close(toHost[1]);
  std::fclose(out);
  int status = 0;
  waitpid(child, &status, 0);
  if (!answered) die("no answer from the headless host");
  return took;
}

// The anchor: a GTK window with a WebKitGTK web view and nothing else,
// loading `url`.
int bareWindow(const char* url) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, url);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--bare-window") == 0) return bareWindow(argv[2]);
  const bool quick = vantrel::bench::quickMode(argc, argv);
  const int rounds = quick ? 3 : 9;
  const int headlessRounds = quick ? 10 : 40;

  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path shell = self.parent_path().parent_path() / "vantrel-shell";
  if (!fs::exists(shell)) die("no " + shell.string());

  vantrel::bench::BenchPlatform setup("startup-bench");
  const fs::path package = setup.package();

  // Headless first: a first launch lays out the data directory and copies
  // the web files; the launches measured find nothing to copy.
  const fs::path headlessLibrary = setup.root() / "HeadlessLibrary";
  const double firstLaunch = untilFirstAnswer(shell, package, headlessLibrary);
  // The launches measured start with nothing left to write back, neither
  // the first launch's copy nor what the benchmarks before this one wrote.
  ::sync();
  std::vector<double> headless;
  for (int i = 0; i < headlessRounds; ++i)
    headless.push_back(untilFirstAnswer(shell, package, headlessLibrary));
  const double headlessMs = median(headless);
  std::printf(
      "headless launch to first answer: %.1f ms with nothing to copy (median of %d), first "
      "launch %.1f ms\n",
      headlessMs, headlessRounds, firstLaunch);
  vantrel::bench::summary("headless launch, nothing to copy",
                          vantrel::bench::format("%.1f ms", headlessMs),
                          vantrel::bench::format("bound %.0f ms", kHeadlessBoundMs),
                          headlessMs / kHeadlessBoundMs, "<= 1", headlessMs <= kHeadlessBoundMs);

  vantrel::Error error;
  auto display = vantrel::platform::VirtualDisplay::startIfNeeded({1280, 1024}, &error);
  if (!display && !vantrel::platform::VirtualDisplay::processHasDisplay())
    die("no display: " + error.description);

  ReadyService service;
  std::ofstream(package / "www" / "maintenance.html") << startPage(service.port());
  const fs::path library = setup.root() / "WindowLibrary";
  const std::vector<std::string> shellLaunch{shell.string(),   "run",       "--package",
                                             package.string(), "--library", library.string()};
  // The shell's copy of the page, so that both load the same file.
  untilReady(service, shellLaunch);  // first launch: copies the web files
  const fs::path copied = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(library))
      if (entry.path().filename() == "maintenance.html") return entry.path();
    die("the shell made no copy of the start page");
  }();
  const std::vector<std::string> bareLaunch{self.string(), "--bare-window",
                                            "file://" + copied.string()};
  untilReady(service, bareLaunch);

  std::vector<double> ours, bare, ratios;
  for (int i = 0; i < rounds; ++i) {
    // Alternating order, so that a drift of the machine's load favours
    // neither.
    const bool oursFirst = i % 2 == 0;
    const double first = untilReady(service, oursFirst ? shellLaunch : bareLaunch);
    const double second = untilReady(service, oursFirst ? bareLaunch : shellLaunch);
    ours.push_back(oursFirst ? first : second);
    bare.push_back(oursFirst ? second : first);
    ratios.push_back(ours.back() / bare.back());
  }
  const double ratio = median(ratios);
  std::printf(
      "window start-up to ready (median of %d): shell %.0f ms, bare WebKitGTK window %.0f ms, "
      "ratio %.2f (target <= 1.2)\n",
      rounds, median(ours), median(bare), ratio);
  vantrel::bench::summary("window start-up to ready",
                          vantrel::bench::format("%.0f ms", median(ours)),
                          vantrel::bench::format("bare WebKitGTK %.0f ms", median(bare)), ratio,
                          "<= 1.2", ratio <= 1.2);
  return 0;
}
