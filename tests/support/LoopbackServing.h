#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace vantrel::bench {

// Serves the routes already added to `server` on a free loopback port, from
// a thread of its own, until the object goes. Header only: only the
// benchmarks that serve link cpp-httplib.
class LoopbackServing {
 public:
  explicit LoopbackServing(httplib::Server& server) : server_(server) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackServing() {
    server_.stop();
    thread_.join();
  }
  LoopbackServing(const LoopbackServing&) = delete;
  LoopbackServing& operator=(const LoopbackServing&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vantrel::bench
