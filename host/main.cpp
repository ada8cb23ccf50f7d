// vantrel-shell: the process entry of both hosts.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "VantrelVersion.h"
#include "host/CreatePackage.h"
#include "host/HeadlessHost.h"
#include "host/PackageCheck.h"
#include "host/WindowHost.h"
#include "platform/linux/base/LinuxPlatform.h"
#include "platform/linux/base/LoadableModule.h"
#include "shell/AppDelegate.h"
#include "shell/ProcessContext.h"

namespace {

// What `bridge` and `run` have in common. An empty library or screen means the option was not
// given, and openPlatform then leaves the platform's own default in place.
struct CommonOptions {
  std::string package;
  std::string library;
  std::string screen;
  std::string logLevel = "info";
};

// Binds the options to the fields of `options`, which CLI11 fills during the parse. The
// environment variable is consulted only when the command line has no --log-level.
void addCommonOptions(CLI::App& command, CommonOptions& options) {
  command.add_option("--package", options.package, "the application package folder")->required();
  command.add_option("--library", options.library,
                     "the library folder (default: $XDG_DATA_HOME/vantrel/<bundle id>/Library)");
  command.add_option("--screen", options.screen, "screen size in points, WIDTHxHEIGHT");
  command
      .add_option("--log-level", options.logLevel,
                  "warning, info (the default: no personal data) or debug (every copied file, "
                  "every argument, whole answers)")
      ->envname("VANTREL_LOG_LEVEL")
      ->check(CLI::IsMember({"warning", "info", "debug"}));
}

// Exit codes besides 0 (see README, "The headless host" and "The window
// host"): 1 for a window host that could not show or snapshot its page.
constexpr int kExitBadPackageOrOptions = 2;
// Set by openPlatform only for the lock error, so that a script can tell a busy library from a bad
// package or option.
constexpr int kExitLibraryInUse = 3;

// Returned by `check` alone. It shares the value 1 with a window host that failed, so what 1 means
// depends on the subcommand.
constexpr int kExitPackageHasErrors = 1;

// Says what is wrong with the package before anything under the library is
// touched: a package that cannot show anything stops here, with every
// reason; the rest is said as warnings and the launch goes on. False when
// the launch must stop.
bool packageMayLaunch(const std::string& package) {
  using vantrel::host::PackageProblem;
  const auto problems = vantrel::host::checkPackage(package);
  bool stops = false;
  // A full pass comes first because both the wording and the choice of lines below depend on
  // whether any problem stops the launch.
  for (const auto& problem : problems) stops = stops || problem.stopsLaunch;
  for (const auto& problem : problems) {
    // Once the launch is stopping, only the reasons for that are printed: with one stopping
    // problem and two others, one line appears here and the hint below leads to the rest.
    if (stops && !problem.stopsLaunch) continue;
    std::cerr << "vantrel-shell: " << (stops ? "the package cannot run: " : "warning: ")
              << problem.text << "\n";
  }
  if (stops)
    std::cerr << "vantrel-shell: `vantrel-shell check --package " << package
              << "` lists every problem.\n";
  return !stops;
}

// `vantrel-shell check`: every problem of the package, errors first.
int checkCommand(const std::string& package) {
  using vantrel::host::PackageProblem;
  const auto problems = vantrel::host::checkPackage(package);
  int errors = 0;
  int warnings = 0;
  // Walks the list once per severity, which puts errors before warnings while each group keeps the
  // order checkPackage gave it.
  for (const auto severity : {PackageProblem::Severity::error, PackageProblem::Severity::warning})
    for (const auto& problem : problems) {
      if (problem.severity != severity) continue;
      const bool isError = severity == PackageProblem::Severity::error;
      (isError ? errors : warnings)++;
      std::cout << package << ": " << (isError ? "error: " : "warning: ") << problem.text << "\n";
    }
  if (errors == 0 && warnings == 0)
    std::cout << package << ": no problems found.\n";
  else
    std::cout << errors << (errors == 1 ? " error, " : " errors, ") << warnings
              << (warnings == 1 ? " warning.\n" : " warnings.\n");
  // Only errors decide the exit status: two warnings and no error still give 0.
  return errors ? kExitPackageHasErrors : 0;
}

// `vantrel-shell create`: a new package, and what to run next.
int createCommand(vantrel::host::NewPackage package) {
  std::string why;
  if (!vantrel::host::createPackage(package, &why)) {
    std::cerr << "vantrel-shell: " << why << "\n";
    return kExitBadPackageOrOptions;
  }
  const auto shell = vantrel::platform::shellModulePath("vantrel-shell");
  const auto devserver = vantrel::platform::shellModulePath("vantrel-devserver");
  std::cout << "Created \"" << package.name << "\" (" << package.identifier << ") in "
            << package.folder.string() << ". Next, in two terminals:\n"
            << "  " << devserver.string() << " --port 8080\n"
            << "  " << shell.string() << " run --dev --package " << package.folder.string() << "\n"
            << "then sign in with the demo user the first one prints.\n";
  return 0;
}

// Opens the platform for `options`, or explains on standard error why not
// and sets `exitCode`.
std::optional<vantrel::platform::LinuxPlatform> openPlatform(const CommonOptions& options,
                                                             int* exitCode) {
  *exitCode = kExitBadPackageOrOptions;
  // `exitCode` already holds the bad-package code, so the early returns below need not set it. It
  // still holds that value after success, which is why callers read it only when no platform comes
  // back.
  if (!packageMayLaunch(options.package)) return std::nullopt;
  vantrel::platform::LinuxPlatformOptions platformOptions;
  platformOptions.package = options.package;
  platformOptions.networkServices = vantrel::platform::loadNetworkServices;
  platformOptions.logLevel = vantrel::platform::parseLogLevel(options.logLevel)
                                 .value_or(vantrel::platform::LogLevel::info);
  if (!options.library.empty()) platformOptions.library = options.library;
  if (!options.screen.empty()) {
    // Text that does not parse ends the launch instead of falling back to the default screen, so a
    // typing mistake is not hidden.
    platformOptions.screen = vantrel::platform::parseScreenSize(options.screen);
    if (!platformOptions.screen) {
      std::cerr << "vantrel-shell: --screen wants WIDTHxHEIGHT, e.g. 390x844\n";
      return std::nullopt;
    }
  }
  vantrel::Error error;
  auto platform = vantrel::platform::makeLinuxPlatform(platformOptions, &error);
  if (!platform) {
    std::cerr << "vantrel-shell: " << error.description << "\n";
    // Domain and code are compared together, since a code number has meaning only within its
    // domain. Other failures keep the bad-package code.
    if (error.domain == vantrel::platform::kLibraryLockErrorDomain &&
        error.code == vantrel::platform::kLibraryInUseError)
      *exitCode = kExitLibraryInUse;
  }
  return platform;
}

// Runs the headless host on standard input and output. The context is built from the platform's
// services, so `platform` has to stay alive until the context is taken down at the end.
int runBridge(const CommonOptions& options, long lingerMs) {
  int exitCode = 0;
  auto platform = openPlatform(options, &exitCode);
  if (!platform) return exitCode;
  vantrel::Context::install(vantrel::makeProcessContext(platform->services));
  int status = 0;
  {
    // The inner scope destroys the application while the context is still installed; without it
    // the destructor would run after install(nullptr).
    vantrel::host::HeadlessApplication application(*platform, std::chrono::milliseconds(lingerMs),
                                                   STDIN_FILENO, stdout);
    status =
        vantrel::platform::applicationMain(application, std::make_unique<vantrel::AppDelegate>());
  }
  vantrel::Context::install(nullptr);
  return status;
}

// Checks the options, loads the window host, tries to hand over to a running instance and only
// then opens the platform. That order matters: opening takes the library's lock, so a second
// launch would end with the library-in-use code instead of bringing the first window forward.
int runWindow(const CommonOptions& options, const std::string& window,
              const std::string& screenshot, const std::string& screenshotFolder,
              bool developerMode) {
  vantrel::host::WindowHostOptions hostOptions;
  hostOptions.developerMode = developerMode;
  if (!window.empty()) {
    const auto size = vantrel::platform::parseScreenSize(window);
    if (!size) {
      std::cerr << "vantrel-shell: --window wants WIDTHxHEIGHT, e.g. 1024x768\n";
      return kExitBadPackageOrOptions;
    }
    hostOptions.windowSize = *size;
  }
  // Left unset when empty, because the window host takes the mere presence of either path as a
  // sign that the run is not interactive.
  if (!screenshot.empty()) hostOptions.screenshot = screenshot;
  if (!screenshotFolder.empty()) hostOptions.screenshotFolder = screenshotFolder;
  // Loaded before anything under the library is touched: a shell without
  // its window host changes nothing.
  vantrel::Error error;
  // The entry is found by name, so the compiler cannot check this cast. It relies on the
  // static_assert beside the module's entry, which ties that function's type to WindowHostEntry;
  // change the two together.
  const auto entry =
      reinterpret_cast<vantrel::host::WindowHostEntry>(vantrel::platform::loadModuleEntry(
          vantrel::platform::shellModulePath(vantrel::host::kWindowHostModule),
          vantrel::host::kWindowHostEntry, &error));
  if (!entry) {
    std::cerr << "vantrel-shell: no window host: " << error.description << "\n";
    return 1;
  }
  // A second launch of a running app brings its window forward instead.
  const auto presentRunning =
      reinterpret_cast<vantrel::host::PresentRunningAppEntry>(vantrel::platform::loadModuleEntry(
          vantrel::platform::shellModulePath(vantrel::host::kWindowHostModule),
          vantrel::host::kPresentRunningAppEntry, &error));
  // A missing entry is no failure: the launch simply goes on. The last argument is true when no
  // --library was given, since only a launch on the app's own library may be handed over to the
  // running one.
  if (presentRunning && presentRunning(options.package, hostOptions, options.library.empty()))
    return 0;
  int exitCode = 0;
  auto platform = openPlatform(options, &exitCode);
  if (!platform) return exitCode;
  // The module installs and clears the context itself, so none is set up here as in runBridge. It
  // borrows `platform`, which must outlive the call.
  return entry(*platform, hostOptions);
}

}  // namespace

// Declares the subcommands, parses, then runs the one that was named. CLI11 keeps references to
// the variables below and writes to them while parsing, so each must be declared outside the try
// block and stay in scope until the parse is over.
int main(int argc, char** argv) {
  CLI::App app{"vantrel-shell: the native shell of the Vantrel reading app"};
  app.set_version_flag("--version", vantrel::kVantrelVersion);
  app.footer(
      "Example:\n"
      "  build/vantrel-shell run --package examples/sample-app\n"
      "  build/vantrel-shell bridge --package examples/sample-app < calls.jsonl");
  // Exactly one subcommand is required, so a call without one already fails in the parse and the
  // last return of main is only a fallback.
  app.require_subcommand(1);

  CommonOptions bridgeOptions;
  // Ten seconds unless told otherwise; the check below refuses negative values but allows 0.
  long lingerMs = 10000;
  auto* bridge = app.add_subcommand(
      "bridge", "run the headless host: bridge calls as JSON lines on standard input");
  addCommonOptions(*bridge, bridgeOptions);
  bridge
      ->add_option("--linger-ms", lingerMs,
                   "how long to wait for work in flight once input has ended")
      ->check(CLI::NonNegativeNumber);

  CommonOptions runOptions;
  std::string window;
  std::string screenshot;
  std::string screenshotFolder;
  auto* run = app.add_subcommand(
      "run", "run the window host; without a display, screenshot the start page and exit");
  addCommonOptions(*run, runOptions);
  run->add_option("--window", window,
                  "window size in pixels, WIDTHxHEIGHT (default: as it last was, first 1024x768)");
  run->add_option("--screenshot", screenshot,
                  "write the settled start page to this PNG file and exit "
                  "(default without a display: build/screenshot.png)");
  bool developerMode = false;
  run->add_flag("--dev", developerMode,
                "developer mode: a change under the package's www/ reloads the page, the page's "
                "console and errors go to standard error, F12 shows the inspector");
  run->add_option("--screenshot-dir", screenshotFolder,
                  "let the page take screenshots into this folder (the VantrelScreenshot "
                  "plug-in) and end the run itself");

  std::string checkedPackage;
  auto* check = app.add_subcommand(
      "check", "report every problem of a package; exit 1 when it has errors, 0 otherwise");
  check->add_option("--package", checkedPackage, "the application package folder")->required();

  vantrel::host::NewPackage newPackage;
  // A plain string for CLI11 to fill; it becomes `newPackage.folder` once `create` is known to be
  // the chosen subcommand.
  std::string newFolder;
  auto* create = app.add_subcommand(
      "create", "write a new package that runs at once, with its own README, into DIR");
  create->add_option("DIR", newFolder, "the new package's folder (absent or empty)")->required();
  create->add_option("--id", newPackage.identifier,
                     "its CFBundleIdentifier (default: com.example.<DIR's name>)");
  create->add_option("--name", newPackage.name, "its name for people (default: DIR's name)");

  try {
    // Help, the version and bad input all leave here as exceptions, so no subcommand runs for
    // them.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and the version end with 0; every bad command line with the
    // one code scripts can test for.
    return app.exit(error) == 0 ? 0 : kExitBadPackageOrOptions;
  }
  if (bridge->parsed()) return runBridge(bridgeOptions, lingerMs);
  if (run->parsed())
    return runWindow(runOptions, window, screenshot, screenshotFolder, developerMode);
  if (check->parsed()) return checkCommand(checkedPackage);
  if (create->parsed()) {
    newPackage.folder = newFolder;
    return createCommand(std::move(newPackage));
  }
  return 1;
}
