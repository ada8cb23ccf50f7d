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

}  // namespace vantrel::testing
