/*
 * Runs an HTTP server on a loopback port and answers from tables the test fills in. A handler
 * records the request and looks up its reply under the mutex, then makes and sends the reply after
 * letting the mutex go. POSTs are matched by the action at the end of their path, GETs by the
 * whole path. Answers can be set or replaced while the server runs, because tests and handlers
 * share the tables only under that mutex.
 */
#include "support/TestWebService.h"

#include <httplib.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace vantrel::testing {

namespace {

// Splits at the first equals sign of each piece: "a=1&b=x=y&c" gives a as "1" and b as "x=y", and
// c is skipped for having none. A repeated key keeps its last value.
std::map<std::string, std::string> splitPairs(const std::string& body) {
  std::map<std::string, std::string> pairs;
  std::istringstream stream(body);
  for (std::string pair; std::getline(stream, pair, '&');) {
    const auto equals = pair.find('=');
    if (equals == std::string::npos) continue;
    pairs[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  return pairs;
}

// Sends `reply` as it asks, misbehaviours included.
void send(const TestWebService::Reply& reply, httplib::Response& out) {
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  out.status = reply.status;
  for (const auto& [name, value] : reply.headers) out.set_header(name, value);
  if (reply.endless) {
    // The provider runs after this function has returned, so it shares ownership of the body. An
    // empty body becomes "x", since repeating nothing would send nothing.
    auto body = std::make_shared<std::string>(reply.body.empty() ? "x" : reply.body);
    out.set_chunked_content_provider(reply.contentType,
                                     [body](std::size_t, httplib::DataSink& sink) {
                                       return sink.write(body->data(), body->size());
                                     });
    return;
  }
  if (!reply.chunked && !reply.dropAfter) {
    out.set_content(reply.body, reply.contentType.c_str());
    return;
  }
  // Without dropAfter the limit is the whole body, so the providers below need no separate case
  // for it.
  const std::size_t limit = reply.dropAfter.value_or(reply.body.size());
  // Small pieces, so that a chunked body really arrives as many chunks.
  constexpr std::size_t kPiece = 4096;
  auto body = std::make_shared<std::string>(reply.body);
  if (reply.chunked) {
    out.set_chunked_content_provider(
        reply.contentType, [body, limit](std::size_t offset, httplib::DataSink& sink) {
          // With a body of 10000 bytes and dropAfter 5000, the first call sends 0 to 4096 and the
          // second 4096 to 5000; there the end equals the limit and the answer is false.
          const std::size_t end = std::min({offset + kPiece, limit, body->size()});
          if (end > offset) sink.write(body->data() + offset, end - offset);
          // Tested before the limit, so a limit equal to or beyond the body's size still ends the
          // body properly.
          if (end == body->size()) {
            sink.done();
            return true;
          }
          // Answering false drops the connection.
          return end < limit;
        });
    return;
  }
  // The whole size is announced even when fewer bytes will come, so the client can tell that the
  // body was cut short.
  out.set_content_provider(
      body->size(), reply.contentType,
      [body, limit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::size_t end = std::min({offset + length, offset + kPiece, limit});
        if (end > offset) sink.write(body->data() + offset, end - offset);
        return end < limit || end == body->size();
      });
}

}  // namespace

TestWebService::TestWebService() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(
      R"(/index\.php/ws/(.*))", [this](const httplib::Request& in, httplib::Response& out) {
        Request request{in.path, in.get_header_value("Content-Type"), in.body, splitPairs(in.body)};
        std::function<Reply(const Request&)> reply;
        {
          // The lock covers only the recording and the copying of the reply function. A slow reply
          // therefore holds up no other request, and a reply function may itself call requests()
          // or answer().
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          if (auto found = replies_.find(in.matches[1]); found != replies_.end())
            reply = found->second;
        }
        if (!reply) {
          out.status = 404;
          return;
        }
        send(reply(request), out);
      });
  server_->Get(".*", [this](const httplib::Request& in, httplib::Response& out) {
    std::function<Reply(int)> reply;
    int attempt = 0;
    {
      std::lock_guard lock(mutex_);
      // Counted before the lookup, so a GET answered with 404 counts too. The first GET of a path
      // gets attempt 1.
      attempt = ++getRequests_[in.path];
      if (auto found = files_.find(in.path); found != files_.end()) reply = found->second;
    }
    if (!reply) {
      out.status = 404;
      return;
    }
    send(reply(attempt), out);
  });
  // Without it every answer waits for a delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // The system picks a free port, and binding here means baseURL() is right as soon as the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The constructor then waits until the server is running, so a test's first request finds it
  // listening and the destructor's stop() acts on a running server.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

TestWebService::~TestWebService() {
  // stop() makes the listening call return, which lets join() finish. Both come before the members
  // go, since the handlers use them.
  server_->stop();
  thread_.join();
}

std::string TestWebService::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestWebService::answer(const std::string& action, std::function<Reply(const Request&)> reply) {
  std::lock_guard lock(mutex_);
  replies_[action] = std::move(reply);
}

void TestWebService::answer(const std::string& action, Reply reply) {
  answer(action, [reply](const Request&) { return reply; });
}

void TestWebService::serve(const std::string& path, Reply reply) {
  serve(path, [reply](int) { return reply; });
}

void TestWebService::serve(const std::string& path, std::function<Reply(int attempt)> reply) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(reply);
}

int TestWebService::getRequests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = getRequests_.find(path);
  // Looked up with find, so asking about a path never requested adds no entry.
  return found == getRequests_.end() ? 0 : found->second;
}

std::vector<TestWebService::Request> TestWebService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace vantrel::testing
