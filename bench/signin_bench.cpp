// Sign-ins per second through the headless host against a loopback web
// service, and the host's peak memory as the number of sign-ins grows.

#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/BenchPlatform.h"
#include "support/LoopbackServing.h"
#include "support/Summary.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  double seconds;
  double peakMB;
};

// One host session making `count` sign-ins, with `window` of them in flight
// at a time, as a page that waits for its answers would.
Run signIns(const fs::path& shell, const fs::path& package, const fs::path& root,
            const std::string& server, int count, int window) {
  int toHost[2], fromHost[2];
  if (pipe(toHost) != 0 || pipe(fromHost) != 0) return {0, 0};
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(toHost[0], STDIN_FILENO);
    dup2(fromHost[1], STDOUT_FILENO);
    freopen("/dev/null", "w", stderr);
    close(toHost[1]);
    close(fromHost[0]);
    execl(shell.c_str(), shell.c_str(), "bridge", "--package", package.c_str(), "--library",
          (root / "Library").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toHost[0]);
  close(fromHost[1]);
  FILE* in = fdopen(toHost[1], "w");
  FILE* out = fdopen(fromHost[0], "r");
  std::fprintf(
      in, "%s\n",
      nlohmann::json{{"id", "s"}, {"action", "setApplicationSchema"}, {"args", {"LOCAL", server}}}
          .dump()
          .c_str());
  int sent = 0, answered = 0;
  const auto send = [&] {
    std::fprintf(in,
                 R"({"id": "l%d", "action": "loginUser", "args": ["ann@example.com", "pw"]})"
                 "\n",
                 sent++);
    std::fflush(in);
  };
  while (sent < std::min(window, count)) send();
  char line[8192];
  while (answered < count && std::fgets(line, sizeof line, out)) {
    if (std::strncmp(line, R"({"id":"l)", 8) != 0) continue;
    ++answered;
    if (sent < count) send();
  }
  std::fclose(in);
  while (std::fgets(line, sizeof line, out)) {
  }
  std::fclose(out);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = vantrel::bench::quickMode(argc, argv);
  const int fewer = quick ? 200 : 1000;
  const int more = quick ? 2000 : 10000;
  vantrel::bench::BenchPlatform setup("signin-bench");
  const fs::path root = setup.root();
  const fs::path package = setup.package();
  const fs::path shell =
      fs::canonical("/proc/self/exe").parent_path().parent_path() / "vantrel-shell";

  httplib::Server server;
  server.set_tcp_nodelay(true);
  const std::string answer =
      R"({"success": 1, "message": {"code": 0}, "result": {"user_authentication_token": "T", "name": "Ann"}})";
  server.Post("/index.php/ws/user_login", [&](const httplib::Request&, httplib::Response& out) {
    out.set_content(answer, "application/json");
  });
  const vantrel::bench::LoopbackServing serving(server);
  const std::string base = serving.url();

  signIns(shell, package, root, base, 10, 1);  // first launch lays out the data directory
  const Run small = signIns(shell, package, root, base, fewer, 4);
  const Run large = signIns(shell, package, root, base, more, 4);
  std::printf("sign-ins through the headless host (4 in flight): %.0f/s (%d in %.2f s)\n",
              more / large.seconds, more, large.seconds);
  std::printf("peak resident memory: %.1f MB after %d sign-ins, %.1f MB after %d (ratio %.2f)\n",
              small.peakMB, fewer, large.peakMB, more, large.peakMB / small.peakMB);
  return 0;
}
