/*
 * Turns bytes arriving on a descriptor into lines. A GLib source on the constructing thread's
 * default context calls a handler that reads once, appends to a shared buffer and hands out each
 * complete line. An unfinished tail waits in that buffer for the next read. End of input or a read
 * error delivers the tail as a last line, then reports the end.
 */
#include "platform/linux/LineReader.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::platform {

struct LineReader::State {
  int fd;
  std::function<void(const std::string&)> onLine;
  std::function<void()> onEnd;
  std::string pending;
  guint watch = 0;
  bool ended = false;

  void finish() {
    if (ended) return;
    ended = true;
    if (!pending.empty()) {
      std::string last;
      last.swap(pending);
      onLine(last);
    }
    onEnd();
  }
};

namespace {

// One read per dispatch: a burst of input then leaves turns to the main
// queue in between, so answers and the work they wait for keep flowing
// while lines are still arriving.
gboolean onReadable(gint, GIOCondition, gpointer data) {
  auto* state = static_cast<LineReader::State*>(data);
  char buffer[16 * 1024];
  ssize_t got;
  do {
    got = ::read(state->fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
  if (got <= 0) {
    // Returning G_SOURCE_REMOVE destroys the source, so the id is zeroed to keep the destructor
    // from looking it up later.
    state->watch = 0;
    state->finish();
    return G_SOURCE_REMOVE;
  }
  state->pending.append(buffer, static_cast<std::size_t>(got));
  std::size_t start = 0;
  for (std::size_t newline; (newline = state->pending.find('\n', start)) != std::string::npos;
       start = newline + 1) {
    std::string line = state->pending.substr(start, newline - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    state->onLine(line);
  }
  // With "ab\r\ncd" pending, the loop delivers "ab" and leaves start at 4, so "cd" stays for the
  // next read.
  state->pending.erase(0, start);
  return G_SOURCE_CONTINUE;
}

}  // namespace

LineReader::LineReader(int fd, std::function<void(const std::string&)> onLine,
                       std::function<void()> onEnd)
    : state_(std::make_unique<State>()) {
  state_->fd = fd;
  state_->onLine = std::move(onLine);
  state_->onEnd = std::move(onEnd);
  const int flags = ::fcntl(fd, F_GETFL);
  // A wakeup with nothing to read then gives EAGAIN instead of stalling the main loop.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  GSource* source =
      g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_callback(source, G_SOURCE_FUNC(onReadable), state_.get(), nullptr);
  state_->watch = g_source_attach(source, g_main_context_get_thread_default());
  // The context holds its own reference once the source is attached.
  g_source_unref(source);
}

LineReader::~LineReader() {
  if (state_->watch != 0) {
    if (GSource* source =
            g_main_context_find_source_by_id(g_main_context_get_thread_default(), state_->watch))
      g_source_destroy(source);
  }
}

}  // namespace vantrel::platform
