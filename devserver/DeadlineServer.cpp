#include "DeadlineServer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vantrel::devserver {

namespace {

using Clock = std::chrono::steady_clock;

// How often a read waiting for its client looks whether the server stops.
constexpr std::chrono::milliseconds kStopCheck{50};

void addressOf(int (*get)(int, sockaddr*, socklen_t*), socket_t socket, std::string& ip,
               int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ip.clear();
  port = 0;
  if (get(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(service);
}

// One connection's stream. Reads of a request share its deadline: the
// headers' from when the request is begun, the body's from the blank line
// that ends the headers.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(socket_t socket, const RequestDeadlines& deadlines,
                 std::chrono::microseconds writeTimeout, const std::atomic<socket_t>& listener)
      : socket_(socket), deadlines_(deadlines), writeTimeout_(writeTimeout), listener_(listener) {}

  // Whether a read failed for the deadline: the request was cut short, so
  // nothing more can be read on this connection.
  bool late() const { return late_; }

  // The next request's headers are due from now.
  void beginRequest() {
    inHeaders_ = true;
    lineEmpty_ = false;
    deadline_ = Clock::now() + deadlines_.headers;
  }

  bool is_readable() const override { return begin_ < end_ || waitToRead(); }

  bool is_writable() const override { return wait(POLLOUT, Clock::now() + writeTimeout_); }

  ssize_t read(char* out, size_t size) override {
    if (begin_ == end_) {
      if (!waitToRead()) return -1;
      ssize_t got = 0;
      do {
        got = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const std::size_t count = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, count);
    begin_ += count;
    if (inHeaders_) watchForHeadersEnd(out, count);
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* data, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent = 0;
    do {
      sent = ::send(socket_, data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(::getpeername, socket_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(::getsockname, socket_, ip, port);
  }
  socket_t socket() const override { return socket_; }

 private:
  // The headers end at an empty line; the bytes after it are the body's and
  // get the body's deadline.
  void watchForHeadersEnd(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (bytes[i] == '\n') {
        if (lineEmpty_) {
          inHeaders_ = false;
          deadline_ = Clock::now() + deadlines_.body;
          return;
        }
        lineEmpty_ = true;
      } else if (bytes[i] != '\r') {
        lineEmpty_ = false;
      }
    }
  }

  // Until the request's deadline, or until the server stops.
  bool waitToRead() const {
    while (listener_ != INVALID_SOCKET) {
      const auto left = deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) {
        late_ = true;
        return false;
      }
      if (wait(POLLIN, Clock::now() + std::min<Clock::duration>(left, kStopCheck))) return true;
    }
    return false;
  }

  // Whether the socket is ready for `events` (or has failed, which the next
  // call then reports) before `until`.
  bool wait(short events, Clock::time_point until) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd entry{socket_, events, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  const socket_t socket_;
  const RequestDeadlines deadlines_;
  const std::chrono::microseconds writeTimeout_;
  const std::atomic<socket_t>& listener_;
  Clock::time_point deadline_;
  bool inHeaders_ = true;
  bool lineEmpty_ = false;
  mutable bool late_ = false;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

DeadlineServer::DeadlineServer(RequestDeadlines deadlines, std::size_t workers)
    : deadlines_(deadlines) {
  new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

// In place of the library's own connection loop, which bounds each read but
// not a request: the same keep-alive rules, with this stream.
bool DeadlineServer::process_and_close_socket(socket_t socket) {
  DeadlineStream stream(
      socket, deadlines_,
      std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_),
      svr_sock_);
  bool served = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    stream.beginRequest();
    bool closed = false;
    served = process_request(stream, left == 1, closed, nullptr);
    if (!served || closed || stream.late()) break;
  }
  ::shutdown(socket, SHUT_RDWR);
  ::close(socket);
  return served;
}

}  // namespace vantrel::devserver
