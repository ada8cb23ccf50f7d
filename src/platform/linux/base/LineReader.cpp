#include "platform/linux/base/LineReader.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vantrel::platform {

struct LineReader::State {
  int fd;
  std::size_t maxLineBytes;
  std::function<void(const std::string&)> onLine;
  std::function<void(std::size_t)> onTooLong;
  std::function<void()> onEnd;
  // The start of the current line, while it fits.
  std::string pending;
  // The length of the current line once it no longer fits; its bytes are
  // no longer kept.
  std::size_t overflow = 0;
  guint watch = 0;
  bool ended = false;

  // Takes the next piece of input: each byte is looked at once.
  void take(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t newline = bytes.find('\n');
      const std::string_view part = bytes.substr(0, newline);
      if (overflow > 0) {
        overflow += part.size();
      } else if (pending.size() + part.size() > maxLineBytes) {
        overflow = pending.size() + part.size();
        std::string().swap(pending);
      } else {
        pending.append(part);
      }
      if (newline == std::string_view::npos) return;
      endLine();
      bytes.remove_prefix(newline + 1);
    }
  }

  void endLine() {
    if (overflow > 0) {
      const std::size_t length = overflow;
      overflow = 0;
      onTooLong(length);
      return;
    }
    std::string line;
    line.swap(pending);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    onLine(line);
  }

  void finish() {
    if (ended) return;
    ended = true;
    if (!pending.empty() || overflow > 0) endLine();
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
    state->watch = 0;
    state->finish();
    return G_SOURCE_REMOVE;
  }
  state->take(std::string_view(buffer, static_cast<std::size_t>(got)));
  return G_SOURCE_CONTINUE;
}

}  // namespace

LineReader::LineReader(int fd, std::size_t maxLineBytes,
                       std::function<void(const std::string&)> onLine,
                       std::function<void(std::size_t)> onTooLong, std::function<void()> onEnd)
    : state_(std::make_unique<State>()) {
  state_->fd = fd;
  state_->maxLineBytes = maxLineBytes;
  state_->onLine = std::move(onLine);
  state_->onTooLong = std::move(onTooLong);
  state_->onEnd = std::move(onEnd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  GSource* source =
      g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_callback(source, G_SOURCE_FUNC(onReadable), state_.get(), nullptr);
  state_->watch = g_source_attach(source, g_main_context_get_thread_default());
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
