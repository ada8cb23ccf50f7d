#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vantrel::platform {

// Reads lines from a file descriptor on the main loop (the thread-default
// GLib context of the constructing thread) without blocking it. `onLine`
// gets each line without its newline; `onEnd` is called once when the input
// is closed or fails. Both run on the main thread. Destroying the reader
// stops the watch.
class LineReader {
 public:
  LineReader(int fd, std::function<void(const std::string&)> onLine, std::function<void()> onEnd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vantrel::platform
