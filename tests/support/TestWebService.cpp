#include "support/TestWebService.h"

#include <httplib.h>

#include <algorithm>
#include <sstream>

namespace vantrel::testing {

namespace {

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

}  // namespace

TestWebService::TestWebService() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(
      R"(/index\.php/ws/(.*))", [this](const httplib::Request& in, httplib::Response& out) {
        Request request{in.path, in.get_header_value("Content-Type"), in.body, splitPairs(in.body)};
        std::function<Reply(const Request&)> reply;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          if (auto found = replies_.find(in.matches[1]); found != replies_.end())
            reply = found->second;
        }
        if (!reply) {
          out.status = 404;
          return;
        }
        const Reply answer = reply(request);
        out.status = answer.status;
        out.set_content(answer.body, answer.contentType.c_str());
      });
  server_->Get(R"(/.*)", [this](const httplib::Request& in, httplib::Response& out) {
    std::function<Package(int)> reply;
    int attempt = 0;
    {
      std::lock_guard lock(mutex_);
      attempt = ++packageRequests_[in.path];
      if (auto found = packages_.find(in.path); found != packages_.end()) reply = found->second;
    }
    if (!reply) {
      out.status = 404;
      return;
    }
    const auto package = std::make_shared<Package>(reply(attempt));
    out.status = package->status;
    // Sent in pieces, so that the client sees several chunks, and cut
    // where the test says.
    const auto provide = [package](std::size_t offset, httplib::DataSink& sink) {
      const std::size_t end = std::min(package->body.size(), package->dropAfter);
      if (offset >= end) {
        if (end < package->body.size()) return false;
        if (!package->announceLength) sink.done();
        return true;
      }
      const std::size_t piece = std::min<std::size_t>(64 * 1024, end - offset);
      return sink.write(package->body.data() + offset, piece);
    };
    if (package->announceLength) {
      out.set_content_provider(package->body.size(), "application/zip",
                               [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return provide(offset, sink);
                               });
    } else {
      out.set_chunked_content_provider("application/zip", provide);
    }
  });
  // Without it every answer waits for a delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

TestWebService::~TestWebService() {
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

void TestWebService::servePackage(const std::string& path,
                                  std::function<Package(int attempt)> reply) {
  std::lock_guard lock(mutex_);
  packages_[path] = std::move(reply);
}

int TestWebService::packageRequests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = packageRequests_.find(path);
  return found == packageRequests_.end() ? 0 : found->second;
}

std::vector<TestWebService::Request> TestWebService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace vantrel::testing
