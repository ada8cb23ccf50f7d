#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/Export.h"
#include "platform/Log.h"

namespace vantrel::platform {

// Log lines to standard error, or appended to a file; lines below
// `level` are left out.
class VANTREL_EXPORT StreamLog final : public Log {
 public:
  // Logs to standard error.
  explicit StreamLog(LogLevel level = LogLevel::info);
  // Appends to `file`; falls back to standard error when it cannot be opened.
  explicit StreamLog(const std::filesystem::path& file, LogLevel level = LogLevel::info);
  ~StreamLog() override;
  StreamLog(const StreamLog&) = delete;
  StreamLog& operator=(const StreamLog&) = delete;

  void write(const std::string& line) override;
  bool accepts(LogLevel level) const override { return level <= level_; }

 private:
  const LogLevel level_;
  std::mutex mutex_;
  std::FILE* stream_;
  bool owned_;
};

}  // namespace vantrel::platform
