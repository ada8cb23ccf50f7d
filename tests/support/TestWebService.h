#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vantrel::testing {

// A real web service on 127.0.0.1, on its own thread, that answers each
// action with what the test says and records every request.
class TestWebService {
 public:
  struct Request {
    std::string path;
    std::string contentType;
    std::string body;
    // The body's pairs, values as they arrived (still escaped).
    std::map<std::string, std::string> pairs;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };

  TestWebService();
  ~TestWebService();

  // How one GET of a package is answered: the status, the body, whether the
  // length is announced (else the body is sent chunked), and where the
  // connection drops (nothing dropped by default).
  struct Package {
    int status = 200;
    std::string body;
    bool announceLength = true;
    std::size_t dropAfter = std::string::npos;
  };

  // Serves GET `path` with what `reply` gives for each attempt (1 first).
  void servePackage(const std::string& path, std::function<Package(int attempt)> reply);
  // The GET requests `path` has had.
  int packageRequests(const std::string& path) const;

  // The base URL to choose as the server ("http://127.0.0.1:<port>").
  std::string baseURL() const;

  // How `action` is answered (default: 404 with an empty body).
  void answer(const std::string& action, std::function<Reply(const Request&)> reply);
  void answer(const std::string& action, Reply reply);

  std::vector<Request> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<std::string, std::function<Reply(const Request&)>> replies_;
  std::map<std::string, std::function<Package(int)>> packages_;
  std::map<std::string, int> packageRequests_;
};

}  // namespace vantrel::testing
