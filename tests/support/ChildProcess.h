#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

// A program running beside the test: its standard input and output are
// pipes the test writes and reads line by line, its standard error goes to
// a file. Stopped (SIGTERM) and reaped when the object goes.
class ChildProcess {
 public:
  // Starts `argv` with the test's environment plus `environment`.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& errorFile,
               const std::map<std::string, std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write(const std::string& text);
  // The next line of standard output, without its newline; nothing at the
  // end of output, or after a minute of silence (a hung child fails the test
  // instead of blocking it).
  std::optional<std::string> readLine();
  void closeInput();
  // Closes standard input and waits for the exit status (128 + signal if
  // killed).
  int wait();
  // Sends SIGTERM and answers the exit status.
  int stop();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

}  // namespace vantrel::testing
