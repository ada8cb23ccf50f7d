#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/Export.h"

namespace vantrel::platform {

// Reads lines from a file descriptor on the main loop (the thread-default
// GLib context of the constructing thread) without blocking it. `onLine`
// gets each line without its newline (and without a '\r' before it). A line
// longer than `maxLineBytes` is not kept: its bytes are dropped as they
// arrive and `onTooLong` gets its length once the line has ended. `onEnd`
// is called once when the input is closed or fails. All run on the main
// thread. Reading costs time linear in the input. Destroying the reader
// stops the watch.
class VANTREL_EXPORT LineReader {
 public:
  LineReader(int fd, std::size_t maxLineBytes, std::function<void(const std::string&)> onLine,
             std::function<void(std::size_t)> onTooLong, std::function<void()> onEnd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vantrel::platform
