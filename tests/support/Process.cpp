/*
 * Runs a program to its end with its standard streams tied to files in a temporary directory, then
 * returns its exit code and what it wrote.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "support/TempDir.h"

extern char** environ;

namespace vantrel::testing {

std::vector<std::string> ProcessResult::outLines() const {
  std::vector<std::string> lines;
  std::istringstream stream(out);
  // "a\n\nb\n" gives "a", "" and "b": blank lines are kept, and a final newline adds no extra
  // line.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input) {
  // Files rather than pipes: nothing can deadlock on a full pipe.
  TempDir dir;
  writeFile(dir / "in", input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (dir / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  std::vector<char*> args;
  // The pointers lead into argv, which must hold at least the program.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Does not search PATH, so argv[0] must be a path to the program.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessResult result;
  // Death by signal 9 gives 137, as in a shell.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readFile(dir / "out");
  result.err = readFile(dir / "err");
  return result;
}

}  // namespace vantrel::testing
