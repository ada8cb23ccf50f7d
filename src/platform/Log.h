#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace vantrel::platform {

// How much a line matters, most to least. Warnings are what is wrong with
// the package or ignored in it; info adds what the shell does and what
// fails, without personal data; debug adds what only a developer wants
// (each copied file, every argument, whole answers), which may name the user.
enum class LogLevel { warning, info, debug };

// "warning", "info" or "debug", or nothing.
VANTREL_EXPORT std::optional<LogLevel> parseLogLevel(std::string_view text);

// The diagnostic log: plain lines. Nothing depends on what is written here,
// but secrets (tokens, passwords) must never be passed in.
class Log {
 public:
  virtual ~Log() = default;

  // Writes one line (a newline is added). Thread-safe; never fails visibly.
  virtual void write(const std::string& line) = 0;

  // Whether lines of `level` are written at all; the others are never
  // formatted. Thread-safe.
  virtual bool accepts(LogLevel) const { return true; }
};

}  // namespace vantrel::platform

namespace vantrel {

// printf-style convenience on the current context's log: one line per call,
// cut at 4 KiB. Any thread. logf writes at the info level.
VANTREL_EXPORT void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
VANTREL_EXPORT void logDebugf(const char* format, ...) __attribute__((format(printf, 1, 2)));
VANTREL_EXPORT void logWarningf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vantrel
