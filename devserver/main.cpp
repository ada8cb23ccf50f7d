// vantrel-devserver: the product's web service for development, demos and
// tests, on this machine.

#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "Catalogue.h"
#include "DeadlineServer.h"
#include "Secrets.h"
#include "Service.h"
#include "Store.h"
#include "VantrelVersion.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel::devserver;

constexpr const char* kDemoEmail = "demo@vantrel.example";
constexpr const char* kDemoName = "Demo Reader";

fs::path defaultDataFolder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
    return fs::path(data) / "vantrel-devserver";
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".local" / "share" / "vantrel-devserver";
  return fs::path("vantrel-devserver-data");
}

// The sample editions: installed beside the service (share/vantrel-shell/
// editions from its folder), or the repository's examples/editions beside
// the build folder that holds this executable.
fs::path defaultEditionsFolder() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return fs::path("examples") / "editions";
  const fs::path folder = executable.parent_path();
  for (const fs::path& candidate : {(folder / VANTREL_EDITIONS_FROM_BINARY).lexically_normal(),
                                    folder.parent_path() / "examples" / "editions",
                                    folder.parent_path().parent_path() / "examples" / "editions"})
    if (fs::is_directory(candidate)) return candidate;
  return folder.parent_path() / "examples" / "editions";
}

bool isLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.starts_with("127.");
}

// The host as it goes into a URL: a wildcard address becomes this machine's
// loopback address, an IPv6 address gets its brackets.
std::string urlHost(const std::string& host) {
  if (host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "[::1]";
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

// The folder for the database and the packages, made private to this user.
bool prepareDataFolder(const fs::path& folder, std::string* error) {
  std::error_code failure;
  fs::create_directories(folder, failure);
  if (failure || !fs::is_directory(folder)) {
    *error = folder.string() + ": cannot be used as the data folder" +
             (failure ? " (" + failure.message() + ")" : "");
    return false;
  }
  ::chmod(folder.c_str(), 0700);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    *error = folder.string() + ": the data folder is not writable";
    return false;
  }
  return true;
}

void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vantrel-devserver: the Vantrel web service for development, demos and tests"};
  app.set_version_flag("--version", vantrel::kVantrelVersion);
  app.footer(
      "Example:\n"
      "  build/vantrel-devserver --port 8080 --data /tmp/vantrel-dev\n"
      "  then sign in with the demo user it prints; the shell finds it through the\n"
      "  package's VantrelLocalServerURL (http://127.0.0.1:8080).\n"
      "The demo user's password is new at every start, or VANTREL_DEMO_PASSWORD's value.");
  std::string host = "127.0.0.1";
  int port = 8080;
  fs::path data = defaultDataFolder();
  fs::path editions;
  std::string publicURL;
  int tokenLifetimeDays = 30;
  fs::path signingKeyFile;
  app.add_option("--host", host, "the address to listen on (default: loopback only)");
  app.add_option("--port", port, "the port; 0 picks a free one (default: 8080)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--data", data,
                 "the folder for the database and the built packages "
                 "(default: $XDG_DATA_HOME/vantrel-devserver)");
  app.add_option("--editions", editions,
                 "the folder of editions, one sub-folder per edition id "
                 "(default: the repository's examples/editions)");
  app.add_option("--public-url", publicURL,
                 "the base URL of the addresses handed out (default: the printed base URL)");
  app.add_option("--token-lifetime-days", tokenLifetimeDays,
                 "the days a sign-in's token stays valid after it was issued (default: 30)")
      ->check(CLI::Range(1, 36500));
  app.add_option("--signing-key", signingKeyFile,
                 "sign every package with the Ed25519 key in FILE (PEM), made there on first "
                 "use; prints the public key for the app's VantrelEditionPublicKey");
  CLI11_PARSE(app, argc, argv);
  if (editions.empty()) editions = defaultEditionsFolder();
  while (publicURL.ends_with('/')) publicURL.pop_back();

  const auto fail = [](const std::string& message) {
    std::cerr << "vantrel-devserver: " << message << "\n";
    return 1;
  };
  std::string error;
  if (!prepareDataFolder(data, &error)) return fail(error);
  std::vector<std::string> skipped;
  const auto catalogue = Catalogue::load(editions, data / "packages", &error, &skipped);
  if (!catalogue) return fail(error);
  for (const auto& folder : skipped)
    std::cerr << "vantrel-devserver: skipped " << folder << " (not named by an edition id)\n";
  const auto store =
      Store::open(data / "devserver.sqlite", std::chrono::days(tokenLifetimeDays), &error);
  if (!store) return fail(error);

  // The demo user gets a new password at every start, so none is kept in
  // the clear anywhere; a script may choose it through the environment
  // (never a flag, which any user of the machine could read).
  std::optional<std::string> password;
  if (const char* chosen = std::getenv("VANTREL_DEMO_PASSWORD"); chosen && *chosen) {
    password = chosen;
  } else {
    password = randomPassword(12);
  }
  const auto hash = password ? hashPassword(*password) : std::nullopt;
  if (!hash || !store->putUser(kDemoEmail, kDemoName, *hash))
    return fail("cannot create the demo user");

  // Signals are taken by one thread that stops the server, so every other
  // thread must block them from here on.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  DeadlineServer server;
  server.set_payload_max_length(1024 * 1024);
  int bound = -1;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0)
    return fail("cannot listen on " + host + ":" + std::to_string(port) +
                " (the port is taken, or the address is not one of this machine's)");
  if (!isLoopback(host))
    std::cerr << "vantrel-devserver: listening on " << host
              << ", beyond this machine: anyone who reaches it can sign in as the demo user\n";
  std::optional<SigningKey> signer;
  bool keyCreated = false;
  if (!signingKeyFile.empty()) {
    signer = SigningKey::loadOrCreate(signingKeyFile, &keyCreated, &error);
    if (!signer) return fail(error);
  }
  const std::string baseURL = "http://" + urlHost(host) + ":" + std::to_string(bound);
  Service service(*store, *catalogue, publicURL.empty() ? baseURL : publicURL, signer);
  service.install(server);

  printLine("base URL: " + baseURL);
  if (signer)
    printLine("signing public key: " + signer->publicKeyBase64() + " (" +
              (keyCreated ? "new key in " : "key in ") + signingKeyFile.string() + ")");
  printLine(std::string("demo user: ") + kDemoEmail);
  printLine("demo password: " + *password);
  printLine("editions: " + std::to_string(catalogue->editions().size()) + " from " +
            editions.string());

  std::thread([&server, signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    // A signal can arrive before listening has begun, and stop() only ends a
    // server that is running: wait for it to run, or the stop is lost.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.stop();
  }).detach();
  if (!server.listen_after_bind()) return fail("the server stopped unexpectedly");
  return 0;
}
