#pragma once

#include <string>

#include "platform/Export.h"

namespace vantrel {

// A failure that travels to a caller: a domain, a code, and the description
// that may reach the web application as an envelope's "message".
struct Error {
  std::string domain;
  long code = 0;
  std::string description;

  bool operator==(const Error&) const = default;
};

// Error domains of the platform layer. Callers test the no-such-file code,
// so it keeps the value that the original platform uses.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr long kFileNoSuchFileError = 260;

// Fills an optional out-parameter: fallible operations take `Error* error`
// that may be null.
inline void setError(Error* out, Error value) {
  if (out != nullptr) *out = std::move(value);
}

// A platform error for an errno value seen while working on `path`.
VANTREL_EXPORT Error errorFromErrno(int errnoValue, const std::string& path);

}  // namespace vantrel
