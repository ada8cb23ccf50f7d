#pragma once

#include "platform/Error.h"

namespace vantrel::platform {

// Keeps a library folder to one shell at a time: two shells on one library
// would each answer reads from their own caches, and one's writes and
// sign-out would never reach the other.
//
// Taking it never waits: it either holds the library or fails at once, with
// kLibraryInUseError when another process holds it and with another error
// when the lock cannot be taken at all. It is held while the object lives
// and ends with the process however that ends, so a killed shell never
// leaves its library locked. Any thread.
class LibraryLock {
 public:
  virtual ~LibraryLock() = default;
};

inline constexpr const char* kLibraryLockErrorDomain = "VantrelLibraryLockErrorDomain";
inline constexpr long kLibraryInUseError = 1;

}  // namespace vantrel::platform
