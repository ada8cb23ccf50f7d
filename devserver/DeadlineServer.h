#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace vantrel::devserver {

// How long a client may take to send one request, counted over the whole
// request rather than per read, so that a client sending a byte now and then
// is cut off as surely as a silent one.
struct RequestDeadlines {
  // The request line and headers, from when a worker takes the connection
  // up or the previous answer on it has been sent (so idle keep-alive time
  // counts too).
  std::chrono::milliseconds headers{5000};
  // The body, from the end of the headers: a megabyte at 100 KB/s.
  std::chrono::milliseconds body{10000};
};

// Enough workers that the connections held up to their deadlines by slow
// or idle clients leave most workers to everyone else (cpp-httplib's own
// default on a small machine is 8).
constexpr std::size_t kWorkers = 64;

// An httplib::Server that reads each request under `deadlines` and serves
// connections on `workers` threads. A connection past a deadline is closed
// (after a 400 answer when its request line has arrived).
class DeadlineServer : public httplib::Server {
 public:
  explicit DeadlineServer(RequestDeadlines deadlines = {}, std::size_t workers = kWorkers);

 private:
  bool process_and_close_socket(socket_t socket) override;

  const RequestDeadlines deadlines_;
};

}  // namespace vantrel::devserver
