// Start-up of the shell, each figure against an anchor launched in paired,
// alternating rounds of the same run.
// - Headless: a launch with nothing left to copy, from process start to its
//   first answer, against a GLib program that answers a line and exits
//   (bench/anchors/glib_answer.cpp).
// - In a window under Xvfb: from process start to the ready event of the
//   start page, against a bare WebKitGTK window (this program run again with
//   --bare-window) that loads the same page. The page tells a loopback web
//   service when it is ready: the shell's page on the bridge's ready event,
//   the bare window's on DOMContentLoaded.
// - Memory: the window host's resident memory, its own process and its web
//   process, showing the sample package's start page once it has come to
//   rest, against a bare WebKitGTK window showing the same page.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/window/VirtualDisplay.h"
#include "support/BenchPlatform.h"
#include "support/LoopbackServing.h"
#include "support/Summary.h"

namespace {

using vantrel::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(60);
constexpr int kLaunchesPerRound = 5;
constexpr const char* kGlibAnswer = VANTREL_GLIB_ANSWER_BINARY;
const vantrel::bench::Target kHeadlessTarget = vantrel::bench::atMost(2.5);
const vantrel::bench::Target kWindowTarget = vantrel::bench::atMost(1.1);
const vantrel::bench::Target kMemoryTarget = vantrel::bench::atMost(1.15);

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

// Where each launched window writes its log: kept when one never gets
// ready, removed when the benchmark ends.
const std::filesystem::path& launchLog() {
  static const std::filesystem::path log =
      std::filesystem::temp_directory_path() /
      ("vantrel-startup-bench-" + std::to_string(getpid()) + ".log");
  return log;
}

pid_t launch(const std::vector<std::string>& arguments) {
  const std::filesystem::path& log = launchLog();
  const pid_t child = fork();
  if (child == 0) {
    if (!freopen("/dev/null", "w", stdout) || !freopen(log.c_str(), "w", stderr)) _exit(126);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

[[noreturn]] void neverReady(const std::vector<std::string>& arguments) {
  die("no ready page from " + arguments[0] + " " + arguments[1] + " within " +
      std::to_string(kWait.count()) + " s; its log is in " + launchLog().string());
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
  if (!ready) neverReady(arguments);
  return took;
}

// Milliseconds from launching `arguments` (a program that answers the
// first line it reads with a line) to its answer. The child is spawned
// without copying this process (which links WebKitGTK): a fork of it would
// add the same milliseconds to the figure and to its anchor.
double untilFirstAnswer(const std::vector<std::string>& arguments) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const auto start = Clock::now();
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  if (spawned != 0) die("cannot start " + arguments[0]);
  const std::string call = R"({"id": "c1", "action": "getIconBadgeNumber", "args": []})"
                           "\n";
  if (write(toChild[1], call.data(), call.size()) != static_cast<ssize_t>(call.size()))
    die("cannot write to " + arguments[0]);
  FILE* out = fdopen(fromChild[0], "r");
  char line[4096];
  bool answered = false;
  while (!answered && std::fgets(line, sizeof line, out))
    answered = std::strstr(line, "\"c1\"") != nullptr;
  const double took = milliseconds(Clock::now() - start);
  close(toChild[1]);
  std::fclose(out);
  int status = 0;
  waitpid(child, &status, 0);
  if (!answered) die("no answer from " + arguments[0]);
  return took;
}

// The processes of the system, each with its parent and its name.
struct Process {
  pid_t pid;
  pid_t parent;
  std::string name;
};

std::vector<Process> processes() {
  std::vector<Process> all;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (name) state parent ...: the name may hold spaces and parentheses.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size())
      continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    all.push_back({std::atoi(name.c_str()), parent, line.substr(open + 1, close - open - 1)});
  }
  return all;
}

// Resident memory of `pid` in MB (VmRSS); 0 once it is gone.
double residentMB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// The resident memory of a window program: its own process, and its web
// processes (WebKit's, anywhere below it).
struct Resident {
  double own = 0;
  double web = 0;
  double total() const { return own + web; }
};

Resident residentOf(pid_t root) {
  const auto all = processes();
  Resident resident{residentMB(root), 0};
  std::vector<pid_t> below{root};
  for (std::size_t i = 0; i < below.size(); ++i)
    for (const auto& process : all)
      if (process.parent == below[i]) {
        below.push_back(process.pid);
        if (process.name.rfind("WebKitWebProces", 0) == 0) resident.web += residentMB(process.pid);
      }
  return resident;
}

// The resident memory of `arguments` showing its page: from the page's
// ping, sampled every 100 ms until a second of samples stays within 1 %
// (the page's scripts have done their start), at most kWait.
Resident residentAtRest(ReadyService& service, const std::vector<std::string>& arguments) {
  const int before = service.pings();
  const pid_t child = launch(arguments);
  if (!service.waitBeyond(before)) {
    stop(child);
    neverReady(arguments);
  }
  std::vector<Resident> samples;
  const auto start = Clock::now();
  constexpr std::size_t kSteady = 10;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    samples.push_back(residentOf(child));
    if (samples.size() < kSteady) continue;
    const auto last = samples.end() - kSteady;
    const auto [low, high] = std::minmax_element(
        last, samples.end(),
        [](const Resident& a, const Resident& b) { return a.total() < b.total(); });
    if (high->total() - low->total() <= 0.01 * high->total() || Clock::now() - start > kWait) break;
  }
  stop(child);
  if (samples.back().web == 0) die("no web process below " + arguments[0]);
  return samples.back();
}

// The start page of the sample package with a ping once it is ready: on
// the bridge's ready event in the shell, on the page's load in a window
// without the bridge.
void addReadyPing(const fs::path& page, int port) {
  std::ifstream in(page);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto head = text.find("</head>");
  if (head == std::string::npos) die("no </head> in " + page.string());
  text.insert(head, R"(<script>
function benchReady() { new Image().src = 'http://127.0.0.1:)" +
                        std::to_string(port) + R"(/ready?' + Date.now(); }
document.addEventListener('deviceready', benchReady);
window.addEventListener('load', function () { if (!window.cordova) benchReady(); });
</script>
)");
  std::ofstream(page) << text;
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
  using vantrel::bench::format;
  using vantrel::bench::PairedRounds;
  using vantrel::bench::summary;
  if (argc == 3 && std::strcmp(argv[1], "--bare-window") == 0) return bareWindow(argv[2]);
  const bool quick = vantrel::bench::quickMode(argc, argv);
  const int headlessRounds = quick ? 9 : 15;
  const int windowRounds = quick ? 5 : 9;
  const int memoryRounds = quick ? 3 : 5;

  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path shell = self.parent_path().parent_path() / "vantrel-shell";
  if (!fs::exists(shell)) die("no " + shell.string());

  vantrel::bench::BenchPlatform setup("startup-bench");
  const fs::path package = setup.package();

  // Headless first: a first launch lays out the data directory and copies
  // the web files; the launches measured find nothing to copy.
  const fs::path headlessLibrary = setup.root() / "HeadlessLibrary";
  const std::vector<std::string> headlessLaunch{
      shell.string(),           "bridge",      "--package", package.string(), "--library",
      headlessLibrary.string(), "--linger-ms", "0"};
  const double firstLaunch = untilFirstAnswer(headlessLaunch);
  const std::string headlessName = "headless launch, nothing to copy";
  if (!fs::exists(kGlibAnswer)) {
    vantrel::bench::notMeasured(headlessName, "no anchor program " + std::string(kGlibAnswer),
                                kHeadlessTarget);
  } else {
    // The launches measured start with nothing left to write back, neither
    // the first launch's copy nor what the benchmarks before this one wrote.
    ::sync();
    const std::vector<std::string> anchorLaunch{kGlibAnswer};
    untilFirstAnswer(anchorLaunch);
    // Each side of a round is the fastest of a few launches.
    const auto launches = [&](const std::vector<std::string>& arguments) {
      return vantrel::bench::fastestOf(kLaunchesPerRound,
                                       [&] { return untilFirstAnswer(arguments); });
    };
    const auto headless = PairedRounds::alternate(
        headlessRounds, [&] { return launches(headlessLaunch); },
        [&] { return launches(anchorLaunch); });
    std::printf(
        "headless launch to first answer, nothing to copy: %.1f ms; a GLib program answering a "
        "line %.1f ms; ratio %.2f (median of %d paired rounds of %d launches each:%s); first "
        "launch %.1f ms\n",
        headless.figure(), headless.anchor(), headless.ratio(), headless.rounds(),
        kLaunchesPerRound, headless.each().c_str(), firstLaunch);
    summary(headlessName, format("%.1f ms", headless.figure()),
            format("GLib program %.1f ms", headless.anchor()), headless, kHeadlessTarget);
  }
  std::fflush(stdout);

  const std::string windowName = "window start-up to ready";
  const std::string memoryName = "window host memory, sample start page";
  vantrel::Error error;
  auto display = vantrel::platform::VirtualDisplay::startIfNeeded({1280, 1024}, &error);
  if (!display && !vantrel::platform::VirtualDisplay::processHasDisplay()) {
    const std::string why = "no display: " + error.description;
    vantrel::bench::notMeasured(windowName, why, kWindowTarget);
    vantrel::bench::notMeasured(memoryName, why, kMemoryTarget);
    return 0;
  }

  ReadyService service;
  std::ofstream(package / "www" / "maintenance.html") << startPage(service.port());
  const fs::path library = setup.root() / "WindowLibrary";
  const std::vector<std::string> shellLaunch{shell.string(),   "run",       "--package",
                                             package.string(), "--library", library.string()};
  // The shell's copy of the page, so that both load the same file.
  untilReady(service, shellLaunch);  // first launch: copies the web files
  const fs::path copied = library / "NoCloud" / "VantrelDataDir" / "maintenance.html";
  if (!fs::exists(copied)) die("the shell made no copy of the start page");
  const std::vector<std::string> bareLaunch{self.string(), "--bare-window",
                                            "file://" + copied.string()};
  untilReady(service, bareLaunch);

  const auto window = PairedRounds::alternate(
      windowRounds, [&] { return untilReady(service, shellLaunch); },
      [&] { return untilReady(service, bareLaunch); });
  std::printf(
      "window start-up to ready: shell %.0f ms, bare WebKitGTK window %.0f ms, ratio %.2f "
      "(median of %d paired rounds:%s)\n",
      window.figure(), window.anchor(), window.ratio(), window.rounds(), window.each().c_str());
  summary(windowName, format("%.0f ms", window.figure()),
          format("bare WebKitGTK %.0f ms", window.anchor()), window, kWindowTarget);
  std::fflush(stdout);

  // The sample package's start page, shown by the window host and by a bare
  // window; its scripts find no server and show what is installed.
  const fs::path sample = setup.root() / "sample";
  fs::copy(VANTREL_SAMPLE_PACKAGE, sample, fs::copy_options::recursive);
  addReadyPing(sample / "www" / "maintenance.html", service.port());
  const fs::path sampleLibrary = setup.root() / "SampleLibrary";
  const std::vector<std::string> sampleLaunch{shell.string(),  "run",       "--package",
                                              sample.string(), "--library", sampleLibrary.string()};
  untilReady(service, sampleLaunch);  // first launch: copies the web files
  const fs::path samplePage = sampleLibrary / "NoCloud" / "VantrelDataDir" / "maintenance.html";
  if (!fs::exists(samplePage)) die("the shell made no copy of the sample's start page");
  const std::vector<std::string> bareSample{self.string(), "--bare-window",
                                            "file://" + samplePage.string()};
  std::vector<Resident> ours, bare;
  const auto memory = PairedRounds::alternate(
      memoryRounds,
      [&] {
        ours.push_back(residentAtRest(service, sampleLaunch));
        return ours.back().total();
      },
      [&] {
        bare.push_back(residentAtRest(service, bareSample));
        return bare.back().total();
      });
  const auto middle = [](const std::vector<Resident>& all, double Resident::*part) {
    std::vector<double> values;
    for (const auto& resident : all) values.push_back(resident.*part);
    return median(values);
  };
  std::printf(
      "resident memory showing the sample's start page: window host %.1f MB (own %.1f, web "
      "process %.1f), bare WebKitGTK window %.1f MB (own %.1f, web process %.1f), ratio %.2f "
      "(median of %d paired rounds:%s)\n",
      memory.figure(), middle(ours, &Resident::own), middle(ours, &Resident::web), memory.anchor(),
      middle(bare, &Resident::own), middle(bare, &Resident::web), memory.ratio(), memory.rounds(),
      memory.each().c_str());
  summary(memoryName, format("%.1f MB", memory.figure()),
          format("bare WebKitGTK %.1f MB", memory.anchor()), memory, kMemoryTarget);
  std::filesystem::remove(launchLog());
  return 0;
}
