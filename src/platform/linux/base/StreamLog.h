#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/Export.h"
#include "platform/Log.h"

namespace vantrel::platform {

// Log lines to standard error, or appended to a file.
class VANTREL_EXPORT StreamLog final : public Log {
 public:
  // Logs to standard error.
  StreamLog();
  // Appends to `file`; falls back to standard error when it cannot be opened.
  explicit StreamLog(const std::filesystem::path& file);
  ~StreamLog() override;
  StreamLog(const StreamLog&) = delete;
  StreamLog& operator=(const StreamLog&) = delete;

  void write(const std::string& line) override;

 private:
  std::mutex mutex_;
  std::FILE* stream_;
  bool owned_;
};

}  // namespace vantrel::platform
