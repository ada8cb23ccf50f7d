/*
 * Writes each log line and its newline under one lock and flushes at once, so that lines from
 * several threads do not mix; closes only a stream it opened itself.
 */
#include "platform/linux/base/StreamLog.h"

namespace vantrel::platform {

StreamLog::StreamLog(LogLevel level) : level_(level), stream_(stderr), owned_(false) {}

StreamLog::StreamLog(const std::filesystem::path& file, LogLevel level)
    : level_(level), stream_(std::fopen(file.c_str(), "ae")), owned_(stream_ != nullptr) {
  if (!stream_) stream_ = stderr;
}

StreamLog::~StreamLog() {
  if (owned_) std::fclose(stream_);
}

void StreamLog::write(const std::string& line) {
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fputc('\n', stream_);
  std::fflush(stream_);
}

}  // namespace vantrel::platform
