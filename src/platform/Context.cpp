#include "platform/Context.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace vantrel {

namespace {
std::shared_ptr<Context>& installed() {
  static std::shared_ptr<Context> context;
  return context;
}
}  // namespace

Context& Context::current() {
  auto& context = installed();
  if (!context) throw std::logic_error("no platform context installed");
  return *context;
}

void Context::install(std::shared_ptr<Context> context) { installed() = std::move(context); }

bool Context::isInstalled() { return installed() != nullptr; }

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line;
  if (length > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    line.assign(buffer.data(), static_cast<std::size_t>(length));
  }
  va_end(args);
  const std::shared_ptr<platform::Log> log = installed() ? installed()->platform().log : nullptr;
  if (log) {
    log->write(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace vantrel
