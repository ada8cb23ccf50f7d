#pragma once

// Checks for the contracts that say "Main thread only": the main thread is
// the one that installed the current context (the host's, or a test's). A
// call from another thread ends the process with a message naming the
// function, where the same call would otherwise race on state that has no
// lock. Checked in debug builds and in builds that define
// VANTREL_CHECK_MAIN_THREAD (the test build); elsewhere the check compiles
// to nothing.

#include "platform/Export.h"

namespace vantrel::platform {

// Records the calling thread as the main thread.
void markMainThread();
// Whether the caller is the main thread, or no main thread is recorded yet.
// Exported: the modules' services check their contracts too.
VANTREL_EXPORT bool onMainThreadOrUnmarked();
[[noreturn]] VANTREL_EXPORT void failMainThreadCheck(const char* function, const char* file,
                                                     int line);

}  // namespace vantrel::platform

#if !defined(NDEBUG) || defined(VANTREL_CHECK_MAIN_THREAD)
#define VANTREL_CHECK_ON_MAIN_THREAD()                                        \
  do {                                                                        \
    if (!::vantrel::platform::onMainThreadOrUnmarked())                       \
      ::vantrel::platform::failMainThreadCheck(__func__, __FILE__, __LINE__); \
  } while (false)
#else
#define VANTREL_CHECK_ON_MAIN_THREAD() \
  do {                                 \
  } while (false)
#endif
