#include "platform/Context.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/MainThread.h"

namespace vantrel {

namespace {
// The installed context, owned, for work on other threads that writes to the
// log while the main thread may install another one (an atomic shared_ptr
// takes a lock on each load); and the same context as a plain pointer for
// current(), which the main thread asks for at every turn.
std::atomic<std::shared_ptr<Context>>& installed() {
  static std::atomic<std::shared_ptr<Context>> context;
  return context;
}
std::atomic<Context*>& currentContext() {
  static std::atomic<Context*> context{nullptr};
  return context;
}
}  // namespace

Context& Context::current() {
  Context* const context = currentContext().load(std::memory_order_acquire);
  if (!context) throw std::logic_error("no platform context installed");
  return *context;
}

void Context::install(std::shared_ptr<Context> context) {
  // The thread that installs the context runs its main loop.
  if (context) platform::markMainThread();
  currentContext().store(context.get(), std::memory_order_release);
  installed().store(std::move(context));
}

bool Context::isInstalled() { return currentContext().load(std::memory_order_acquire) != nullptr; }

// A log line is for reading: one that carried a whole web service answer or
// a whole stored value would flood the log and leak what it holds. Longer
// lines are cut, and say how much was left out.
constexpr std::size_t kMaxLogLineBytes = 4096;

namespace {

void logAt(platform::LogLevel level, const char* format, va_list args) {
  const std::shared_ptr<Context> context = installed().load();
  const std::shared_ptr<platform::Log> log = context ? context->platform().log : nullptr;
  if (log && !log->accepts(level)) return;
  std::vector<char> buffer(kMaxLogLineBytes + 1);
  const int length = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  std::string line;
  if (length > 0) {
    const auto whole = static_cast<std::size_t>(length);
    line.assign(buffer.data(), std::min(whole, kMaxLogLineBytes));
    if (whole > kMaxLogLineBytes) {
      // Never end on part of a UTF-8 sequence.
      while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80)
        line.pop_back();
      if (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0xC0)
        line.pop_back();
      line += "… (" + std::to_string(whole - line.size()) + " more bytes)";
    }
  }
  if (log) {
    log->write(line);
  } else if (level != platform::LogLevel::debug) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  logAt(platform::LogLevel::info, format, args);
  va_end(args);
}

void logDebugf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  logAt(platform::LogLevel::debug, format, args);
  va_end(args);
}

void logWarningf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  logAt(platform::LogLevel::warning, format, args);
  va_end(args);
}

namespace platform {

std::optional<LogLevel> parseLogLevel(std::string_view text) {
  if (text == "warning") return LogLevel::warning;
  if (text == "info") return LogLevel::info;
  if (text == "debug") return LogLevel::debug;
  return std::nullopt;
}

}  // namespace platform

}  // namespace vantrel
