#include "platform/linux/window/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::platform {

namespace {

// Xvfb can take a few seconds on a loaded machine; this only bounds a
// server that never comes up.
constexpr std::chrono::seconds kStartTimeout{30};
constexpr int kReadyFd = 3;

Error displayError(const std::string& description) {
  return {"VantrelDisplayErrorDomain", 1, description};
}

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Reads the display number Xvfb writes once it accepts connections; empty
// when it ended or stayed silent.
std::string readDisplayNumber(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, 100);
    if (ready < 0 && errno != EINTR) return {};
    if (ready <= 0) continue;
    char buffer[32];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(got));
    if (const auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
  }
  return {};
}

// Writes a fresh authority file with a random cookie, readable by the user
// only, and answers its path (empty on failure). Xvfb reads the cookie from
// it (-auth) and clients find it through XAUTHORITY. The entry names no
// address and no display number: the number is known only once the server
// runs.
std::string writeAuthorityFile() {
  unsigned char cookie[16];
  for (std::size_t got = 0; got < sizeof cookie;) {
    const ssize_t n = ::getrandom(cookie + got, sizeof cookie - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  // Xauthority entries: a family, then address, display number, auth name
  // and data, each with a big-endian 16-bit length.
  std::string entry;
  const auto putShort = [&](std::size_t value) {
    entry += static_cast<char>((value >> 8) & 0xff);
    entry += static_cast<char>(value & 0xff);
  };
  const auto putField = [&](const std::string& field) {
    putShort(field.size());
    entry += field;
  };
  constexpr std::size_t kFamilyWild = 0xffff;
  putShort(kFamilyWild);
  putField("");
  putField("");
  putField("MIT-MAGIC-COOKIE-1");
  putField(std::string(reinterpret_cast<const char*>(cookie), sizeof cookie));

  std::error_code ignored;
  std::string path =
      (std::filesystem::temp_directory_path(ignored) / "vantrel-display-XXXXXX").string();
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return {};
  const bool written =
      ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return {};
  }
  return path;
}

}  // namespace

bool VirtualDisplay::processHasDisplay() { return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY"); }

std::unique_ptr<VirtualDisplay> VirtualDisplay::startIfNeeded(Size screen, Error* error) {
  if (processHasDisplay()) return nullptr;
  return start(screen, error);
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(Size screen, Error* error) {
  const std::string authority = writeAuthorityFile();
  if (authority.empty()) {
    setError(error, displayError("Cannot write the cookie for Xvfb."));
    return nullptr;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ::unlink(authority.c_str());
    setError(error, displayError("Cannot make a pipe for Xvfb."));
    return nullptr;
  }
  const std::string geometry = std::to_string(static_cast<long>(screen.width)) + "x" +
                               std::to_string(static_cast<long>(screen.height)) + "x24";
  // Xvfb picks the first free display number itself and reports it on the
  // descriptor only once it listens, so parallel test processes never race
  // for a number and nobody connects too early.
  std::vector<std::string> argv = {"Xvfb",  "-displayfd", std::to_string(kReadyFd),
                                   "-auth", authority,    "-screen",
                                   "0",     geometry,     "-nolisten",
                                   "tcp"};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::unlink(authority.c_str());
    setError(error, displayError("Cannot start Xvfb."));
    return nullptr;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
    }
    if (::dup2(pipeFds[1], kReadyFd) < 0) ::_exit(126);
    ::close_range(kReadyFd + 1, ~0U, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  const std::string number = readDisplayNumber(pipeFds[0]);
  ::close(pipeFds[0]);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::unlink(authority.c_str());
    const bool missing = WIFEXITED(status) && WEXITSTATUS(status) == 127;
    setError(error, displayError(missing ? "Xvfb is not installed (package xvfb)."
                                         : "Xvfb did not start."));
    return nullptr;
  }
  std::optional<std::string> previousAuthority;
  if (const char* current = std::getenv("XAUTHORITY")) previousAuthority = current;
  std::unique_ptr<VirtualDisplay> display(
      new VirtualDisplay(pid, ":" + number, authority, std::move(previousAuthority)));
  ::setenv("DISPLAY", display->name_.c_str(), 1);
  ::setenv("XAUTHORITY", authority.c_str(), 1);
  return display;
}

VirtualDisplay::~VirtualDisplay() {
  if (const char* current = std::getenv("DISPLAY"); current && name_ == current)
    ::unsetenv("DISPLAY");
  if (const char* current = std::getenv("XAUTHORITY"); current && authorityFile_ == current) {
    if (previousAuthority_)
      ::setenv("XAUTHORITY", previousAuthority_->c_str(), 1);
    else
      ::unsetenv("XAUTHORITY");
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ::unlink(authorityFile_.c_str());
}

}  // namespace vantrel::platform
