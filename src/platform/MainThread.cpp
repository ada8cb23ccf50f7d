/*
 * Holds the main thread's id in one atomic, which markMainThread sets and onMainThreadOrUnmarked
 * compares with the caller's.
 */
#include "platform/MainThread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vantrel::platform {

namespace {
std::atomic<std::thread::id>& mainThread() {
  static std::atomic<std::thread::id> id{};
  return id;
}
}  // namespace

void markMainThread() { mainThread().store(std::this_thread::get_id()); }

bool onMainThreadOrUnmarked() {
  const std::thread::id main = mainThread().load(std::memory_order_relaxed);
  // A default id names no thread, so each caller passes until markMainThread has run.
  return main == std::thread::id{} || main == std::this_thread::get_id();
}

void failMainThreadCheck(const char* function, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: %s called off the main thread; it is for the main thread only\n",
               file, line, function);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vantrel::platform
