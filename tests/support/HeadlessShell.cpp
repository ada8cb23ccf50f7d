/*
 * Runs the shell as a child that takes and gives one JSON object per line, and stamps each line
 * with the time it was read. Poller builds on that: its thread stores a send time at index n, then
 * sends a call marked with n, and the lookups turn an answer's id or a log line back into n and
 * subtract. A Poller has to be stopped before finish, which closes the descriptor the polls are
 * written to.
 */
#include "support/HeadlessShell.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "support/BuildPaths.h"

namespace vantrel::bench {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

HeadlessShell::HeadlessShell(const std::filesystem::path& package,
                             const std::filesystem::path& library, bool readLog) {
  int in[2], out[2], log[2] = {-1, -1};
  if (pipe(in) != 0 || pipe(out) != 0 || (readLog && pipe(log) != 0)) std::exit(1);
  // Read before the fork: the child only execs.
  const char* shell = testing::shellBinary();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(readLog ? log[1] : ::open("/dev/null", O_WRONLY), 2);
    // If the child kept this copy of the write end, its input would never reach end of file after
    // finish closes the parent's.
    close(in[1]);
    close(out[0]);
    if (readLog) close(log[0]);
    // The commands' arguments, which a reader of the log looks for, are
    // logged at the debug level only.
    execl(shell, shell, "bridge", "--package", package.c_str(), "--library", library.c_str(),
          "--log-level", readLog ? "debug" : "info", static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers copied from the parent. finish sees the 127
    // as a failed shell.
    _exit(127);
  }
  // The parent drops the child's ends; holding out[1] open would keep reads of the output from
  // ever ending.
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  output_ = fdopen(out[0], "r");
  if (readLog) {
    close(log[1]);
    log_ = fdopen(log[0], "r");
  }
}

void HeadlessShell::send(const json& call) {
  // dump() without an indent escapes newlines inside strings, so a call stays on one line. The
  // lock keeps lines from the poller and other threads from mixing.
  const std::string line = call.dump() + "\n";
  std::lock_guard lock(writing_);
  if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
}

namespace {

std::optional<HeadlessShell::Line> readLine(FILE* stream) {
  if (stream == nullptr) return std::nullopt;
  char* line = nullptr;
  std::size_t capacity = 0;
  // getline allocates the buffer, which is freed even when nothing was read. The text keeps its
  // newline, and the time is taken as soon as the line is complete.
  const ssize_t length = getline(&line, &capacity, stream);
  std::optional<HeadlessShell::Line> read;
  if (length > 0) read = HeadlessShell::Line{std::string(line, length), Clock::now()};
  std::free(line);
  return read;
}

}  // namespace

std::optional<HeadlessShell::Line> HeadlessShell::nextLine() { return readLine(output_); }

std::optional<HeadlessShell::Line> HeadlessShell::nextLogLine() { return readLine(log_); }

json HeadlessShell::next() {
  const auto line = nextLine();
  // With exceptions off, a malformed line parses to a discarded value, not null, so finish goes on
  // draining past it; null is left to mean the end.
  return line ? json::parse(line->text, nullptr, false) : json();
}

json HeadlessShell::answerTo(const std::string& id) {
  // Lines with other ids are dropped on the way, so an answer passed over here cannot be asked for
  // later. The "message" is a string that itself holds JSON, hence the second parse.
  for (json line = next(); !line.is_null(); line = next())
    if (line.value("id", "") == id) return json::parse(line["message"].get<std::string>());
  std::fprintf(stderr, "the shell ended without answering %s\n", id.c_str());
  std::exit(1);
}

HeadlessShell::~HeadlessShell() {
  if (log_ != nullptr) fclose(log_);
}

double HeadlessShell::finish() {
  close(input_);
  // Draining lets a shell blocked on a full pipe finish writing and exit; waiting first could hang
  // both sides.
  while (!next().is_null()) {
  }
  fclose(output_);
  int status = 0;
  rusage usage{};
  wait4(pid_, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the shell failed (status %d)\n", status);
    std::exit(1);
  }
  // Linux reports ru_maxrss in KiB: 204800 becomes 200.0.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

Poller::Poller(HeadlessShell& shell) : shell_(shell) {
  thread_ = std::thread([this] {
    // Due times advance from the start, not from the last send. If a send blocks for 25 ms, the
    // polls due at 10 and 20 ms go out at once and the next waits for 30.
    for (auto due = Clock::now(); !done_; due += kEvery) {
      std::this_thread::sleep_until(due);
      std::size_t n;
      {
        // The time is stored before the call is sent, so an answer always finds its entry; the
        // lock ends before send, which may block on a full pipe.
        std::lock_guard lock(timesMutex_);
        n = sentAt_.size();
        sentAt_.push_back(Clock::now());
      }
      // The call takes no arguments; the shell logs the one given, which
      // tells in the log which poll the main loop took up.
      shell_.send({{"id", "p" + std::to_string(n)},
                   {"action", "getDownloadInformation"},
                   {"args", {std::string(kLogMark) + std::to_string(n)}}});
    }
  });
}

std::optional<double> Poller::waitOf(const json& line, Clock::time_point readAt) {
  const std::string id = line.value("id", "");
  // "p12" is poll 12. Other calls need ids that do not begin with "p", since stoul throws when no
  // digits follow.
  if (id.size() < 2 || id[0] != 'p') return std::nullopt;
  return waitOf(std::stoul(id.substr(1)), readAt);
}

std::optional<double> Poller::pickupOf(const HeadlessShell::Line& logLine) {
  const std::string_view text = logLine.text;
  const std::string_view mark = kLogMark;
  if (text.substr(0, mark.size()) != mark) return std::nullopt;
  std::size_t n = 0;
  const auto digits = text.substr(mark.size());
  // Parsing stops at the first character that is not a digit, so text after the number, such as
  // the newline, does no harm.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (error != std::errc() || end == digits.data()) return std::nullopt;
  return waitOf(n, logLine.readAt);
}

std::optional<double> Poller::waitOf(std::size_t n, Clock::time_point at) {
  std::lock_guard lock(timesMutex_);
  if (n >= sentAt_.size()) return std::nullopt;
  return std::chrono::duration<double>(at - sentAt_[n]).count();
}

void Poller::stop() {
  done_ = true;
  // After an explicit stop, the destructor's call finds nothing left to join.
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantrel::bench
