#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing {

// A package server and web service on 127.0.0.1, written on plain sockets
// so that a test decides every byte of a package's answer: validators,
// ranges honoured or not, a wrong Content-Range, digest fields, and the
// connection dropped after so many bytes of the body. One connection at a
// time, each closed after its answer. The listening socket is made at
// construction, so a child forked afterwards reaches this process's server.
class PackageServer {
 public:
  // How the package at "/p.zip" is answered, per GET.
  struct Package {
    Package(std::string body = {}, std::string etag = {}, std::string lastModified = {})
        : body(std::move(body)), etag(std::move(etag)), lastModified(std::move(lastModified)) {}

    std::string body;
    std::string etag;          // sent when not empty
    std::string lastModified;  // sent when not empty
    // Whether "Range: bytes=N-" is answered with a 206 (unless If-Range
    // names something other than this package's validator).
    bool ranges = true;
    // When set, a 206 carries this Content-Range instead of the true one.
    std::string contentRange;
    // The body sent stops after this many bytes and the connection drops.
    std::optional<std::size_t> dropAfter;
    // Sent with the answer besides the above.
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // What one GET of the package asked for and got.
  struct Seen {
    std::string range;
    std::string ifRange;
    int status = 0;
    std::size_t bodyBytes = 0;
  };

  PackageServer();
  ~PackageServer();
  PackageServer(const PackageServer&) = delete;
  PackageServer& operator=(const PackageServer&) = delete;

  std::string baseURL() const;
  std::string packageURL() const { return baseURL() + "/p.zip"; }

  // The GET number `n` (1 for the first) is answered with `package(n)`.
  void serve(std::function<Package(int n)> package);
  // POST <base>/index.php/ws/<action> is answered with `json` (200).
  void answer(const std::string& action, const std::string& json);

  std::vector<Seen> seen() const;
  // Body bytes of the package sent so far, over every GET.
  std::size_t bytesSent() const;

 private:
  void run();
  void handle(int connection);

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::function<Package(int)> package_;
  std::map<std::string, std::string> answers_;
  std::vector<Seen> seen_;
};

}  // namespace vantrel::testing
