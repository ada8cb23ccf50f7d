#pragma once

#include <string>

#include "platform/Export.h"

namespace vantrel::platform {

// The diagnostic log: plain lines, no levels. Nothing depends on what is
// written here, but secrets (tokens, passwords) must never be passed in.
class Log {
 public:
  virtual ~Log() = default;

  // Writes one line (a newline is added). Thread-safe; never fails visibly.
  virtual void write(const std::string& line) = 0;
};

}  // namespace vantrel::platform

namespace vantrel {

// printf-style convenience on the current context's log: one line per call,
// cut at 4 KiB. Any thread.
VANTREL_EXPORT void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vantrel
