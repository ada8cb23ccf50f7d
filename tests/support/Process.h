#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

struct ProcessResult {
  int exitCode = -1;
  std::string out;
  std::string err;

  // Standard output split into lines.
  std::vector<std::string> outLines() const;
};

// Runs `argv` to completion with `input` on its standard input.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input);

// A process that runs beside the test: its standard input stays open until
// closeInput(), its standard output is read line by line, its standard
// error goes nowhere. Killed (SIGKILL) and reaped when the object goes, if
// it still runs.
class RunningProcess {
 public:
  explicit RunningProcess(const std::vector<std::string>& argv);
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // The next line of standard output; nothing once it has ended.
  std::optional<std::string> readLine();
  void closeInput();
  void kill(int signal);
  // Waits for the end; the exit code, or 128 + the signal.
  int wait();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
};

}  // namespace vantrel::testing
