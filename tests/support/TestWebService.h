#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    Reply(int status = 200, std::string body = {}, std::string contentType = "application/json")
        : status(status), body(std::move(body)), contentType(std::move(contentType)) {}

    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // Misbehaviours, for the failures a real network has:
    // how long the service waits before it answers;
    std::chrono::milliseconds delay{0};
    // whether the body streams in pieces with chunked transfer coding
    // instead of one piece with a Content-Length;
    bool chunked = false;
    // and, when set, after how many bytes of the body the connection is
    // dropped (the announced length, if any, stays the whole body's).
    std::optional<std::size_t> dropAfter;
    // whether the body, chunked, repeats for ever (until the client goes);
    bool endless = false;
    // Headers sent besides the body's own (a redirect's Location, say).
    std::vector<std::pair<std::string, std::string>> headers;
  };

  TestWebService();
  ~TestWebService();

  // The base URL to choose as the server ("http://127.0.0.1:<port>").
  std::string baseURL() const;

  // How `action` is answered (default: 404 with an empty body).
  void answer(const std::string& action, std::function<Reply(const Request&)> reply);
  void answer(const std::string& action, Reply reply);

  // How a GET of `path` (for example "/packages/42.zip") is answered
  // (default: 404 with an empty body).
  void serve(const std::string& path, Reply reply);
  // The same, answering each GET by its number (1 for the first).
  void serve(const std::string& path, std::function<Reply(int attempt)> reply);
  // How many GETs of `path` have come.
  int getRequests(const std::string& path) const;

  std::vector<Request> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<std::string, std::function<Reply(const Request&)>> replies_;
  std::map<std::string, std::function<Reply(int attempt)>> files_;
  std::map<std::string, int> getRequests_;
};

}  // namespace vantrel::testing
