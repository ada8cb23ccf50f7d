/*
 * Exercises the libcurl URL loader over real loopback sockets: the requests it sends, the
 * callbacks it makes and their order, and what it leaves behind. Most tests use a fixture whose
 * HTTP server runs on its own thread, while the loader's callbacks arrive on the test's thread as
 * it runs the GLib loop. A Recorder serves as delegate and turns the callbacks into a list of
 * events to compare. Raw sockets and a TLS server supply answers the fixture's server does not
 * give, and the last two tests check the URL rules and the mapping of libcurl results without a
 * transfer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Context.h"
#include "platform/linux/network/CurlUrlLoader.h"
#include "platform/linux/base/GLibMainLoop.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

// Only a bound on a broken test: no test depends on how long anything takes.
constexpr auto kPatience = 60s;

// Records the callbacks it gets, in order, and whether each came on the
// thread that made it (the main thread).
class Recorder final : public UrlTransferDelegate {
 public:
  void didReceiveResponse(const HttpResponse& response) override {
    note("response " + std::to_string(response.statusCode));
    status = response.statusCode;
    expectedLength = response.expectedContentLength;
    // Hooks run after the event is recorded, so one that cancels the transfer or destroys the
    // loader finds this callback already in events.
    if (onResponse) onResponse();
  }
  void didReceiveData(std::string_view chunk) override {
    // A run of chunks is one event: how the body is cut is not the contract.
    if (events.empty() || events.back() != "data") note("data");
    // Needed for chunks that join an earlier data event, as note() is not called for them.
    checkThread();
    body += chunk;
    ++chunks;
    if (onData) onData();
  }
  void didFinishLoading() override {
    note("finish");
    if (onFinish) onFinish();
  }
  void didFailWithError(const Error& failure) override {
    note("fail " + std::to_string(failure.code));
    error = failure;
    if (onFail) onFail();
  }

  bool done() const { return finals > 0; }

  std::vector<std::string> events;
  std::optional<long> status;
  std::optional<std::int64_t> expectedLength;
  std::string body;
  int chunks = 0;
  // A count rather than a flag, so a second final callback can be told from the first.
  int finals = 0;
  std::optional<Error> error;
  bool offMainThread = false;
  std::function<void()> onResponse, onData, onFinish, onFail;

 private:
  void note(std::string event) {
    checkThread();
    // A failure is recorded with its code, as in fail -1004, so only the start of the text is
    // compared.
    if (event == "finish" || event.rfind("fail", 0) == 0) ++finals;
    events.push_back(std::move(event));
  }
  void checkThread() {
    if (std::this_thread::get_id() != mainThread_) offMainThread = true;
  }
  // Taken at construction, so a Recorder has to be created on the thread that runs the loop.
  std::thread::id mainThread_ = std::this_thread::get_id();
};

// What the server saw of one request.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  // Keeps duplicates but not the order of arrival, as httplib hands the headers out of a map.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Large enough that the loader pauses it part-way to give the loop's other
// sources their turns.
std::string largeBody() {
  std::string body;
  // 256 blocks of 32 KiB make 8 MiB. The letter changes from block to block, a to z and round
  // again, so a lost block or two swapped neighbours change the result.
  for (int block = 0; block < 256; ++block) body += std::string(32 * 1024, char('a' + block % 26));
  return body;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  return request;
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A loopback socket bound to a fresh port; listening only when asked, so
// that without it connections to the port are refused.
class LoopbackSocket {
 public:
  // Port 0 lets the kernel choose a free port. A failed socket() leaves fd_ at -1, which bind()
  // then rejects, so one check covers both.
  explicit LoopbackSocket(bool listening) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = loopbackAddress(0);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    socklen_t length = sizeof address;
    // Reads back the port the kernel picked.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (listening && listen(fd_, 4) != 0) std::abort();
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A server for one connection that reads the request head, then lets
// `answer` misbehave on the socket in ways an HTTP library would not.
class RawServer {
 public:
  // The thread works on this object's socket_ and head_, so it has to be joined before they are
  // destroyed; the destructor does that through finish().
  explicit RawServer(std::function<void(int)> answer) : socket_(true) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int connection = accept(socket_.fd(), nullptr, nullptr);
      if (connection < 0) return;
      char buffer[4096];
      // The head may arrive in several pieces, so reading goes on until the blank line that ends
      // it or until the client hangs up.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        head_.append(buffer, static_cast<size_t>(got));
      }
      // The connection is closed as soon as this returns, so an answer that writes too little
      // looks like a lost connection.
      answer(connection);
      ::close(connection);
    });
  }
  ~RawServer() { finish(); }

  // Waits for the connection to end (or stops waiting for one).
  void finish() {
    if (!thread_.joinable()) return;
    // Joining alone would hang if no client ever connected: on Linux, shutting down a listening
    // socket wakes a blocked accept() with an error. A connection already accepted has its own
    // descriptor and is served to its end.
    shutdown(socket_.fd(), SHUT_RDWR);
    thread_.join();
  }

  int port() const { return socket_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }
  // The request head as received; read after finish().
  const std::string& head() const { return head_; }

 private:
  LoopbackSocket socket_;
  std::string head_;
  std::thread thread_;
};

void writeAll(int fd, const std::string& data) {
  size_t sent = 0;
  // write() may take just part of the data, so sent tracks how far it got. An error ends the loop
  // quietly and leaves the test to judge by what the client saw.
  while (sent < data.size()) {
    const ssize_t wrote = write(fd, data.data() + sent, data.size() - sent);
    if (wrote <= 0) return;
    sent += static_cast<size_t>(wrote);
  }
}

// Counts the iterator's own descriptor too. It is there in each call, so the difference between
// two counts is not affected.
int openDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// Server threads and the test share seen_ and release_, both guarded by mutex_. loader_ is
// optional so that TearDown can destroy it, or a test replace it, while the loop and the server
// live on.
class UrlLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One handler for the five methods on /echo. It stores the request before answering, so once a
    // transfer has finished, seen() includes it.
    auto record = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      Seen seen{request.method, request.target, request.body, {}};
      for (const auto& [name, value] : request.headers)
        // The library adds the peer's addresses to what arrived.
        if (name.rfind("REMOTE_", 0) != 0 && name.rfind("LOCAL_", 0) != 0)
          seen.headers.emplace_back(name, value);
      seen_.push_back(std::move(seen));
      response.set_content("ok", "text/plain");
    };
    server_.Post("/echo", record);
    server_.Get("/echo", record);
    server_.Put("/echo", record);
    server_.Patch("/echo", record);
    server_.Delete("/echo", record);
    server_.Get("/small", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello", "text/plain");
    });
    server_.Get("/large", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/octet-stream",
                                            [](size_t, httplib::DataSink& sink) {
                                              const std::string body = largeBody();
                                              sink.write(body.data(), body.size());
                                              sink.done();
                                              return true;
                                            });
    });
    server_.Post("/error", [](const httplib::Request&, httplib::Response& response) {
      response.status = 500;
      response.set_content(R"({"error":"internal","detail":[1,2,3]})", "application/json");
    });
    // Leads to /echo, which records what it gets, so a followed redirect would show in seen().
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", "/echo");
      response.set_content("moved", "text/plain");
    });
    server_.Get("/silent", [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      // Holds the answer back until TearDown sets release_; until then the client has a connection
      // and hears nothing.
      released_.wait(lock, [this] { return release_; });
      response.set_content("late", "text/plain");
    });
    // One chunk, then nothing until the test ends: a transfer that is
    // certainly still running after its first data.
    server_.Get("/trickle", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain",
                                            [this](size_t offset, httplib::DataSink& sink) {
                                              // The provider is called again with the number of
                                              // bytes sent so far: 0 the first time and 5 after
                                              // this write, which leads to the wait below.
                                              if (offset == 0) return sink.write("first", 5);
                                              std::unique_lock lock(mutex_);
                                              released_.wait(lock, [this] { return release_; });
                                              sink.done();
                                              return true;
                                            });
    });
    // Without it the body waits for the client's delayed ACK of the head.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serverThread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the server runs would be lost and leave listen running.
    while (!server_.is_running()) std::this_thread::yield();
  }

  void TearDown() override {
    // Closing the client's idle connections lets the server stop at once
    // instead of waiting out its keep-alive time.
    loader_.reset();
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so a handler that has tested the condition but is not yet asleep
      // cannot miss the wake-up.
      release_ = true;
    }
    released_.notify_all();
    // Comes after the release: a handler still waiting on released_ would keep the server from
    // ending, and the join below would hang.
    server_.stop();
    serverThread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  bool runUntilDone(const Recorder& recorder) {
    // False means kPatience ran out. The loop runs on the calling thread, so callbacks are made
    // from inside this call.
    return loop_.runUntil([&] { return recorder.done(); }, kPatience);
  }

  // Starts `request` and runs the loop until its final callback.
  std::shared_ptr<Recorder> load(const HttpRequest& request) {
    auto recorder = std::make_shared<Recorder>();
    loader_->start(request, recorder);
    // EXPECT, since ASSERT cannot be used in a function that returns a value. A test whose load
    // timed out goes on with an unfinished recorder.
    EXPECT_TRUE(runUntilDone(*recorder));
    EXPECT_FALSE(recorder->offMainThread);
    return recorder;
  }

  // Declared before the loader, so it is created first and destroyed last of the two.
  GLibMainLoop loop_;
  std::optional<CurlUrlLoader> loader_{std::in_place};
  httplib::Server server_;
  int port_ = 0;

 private:
  std::thread serverThread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::vector<Seen> seen_;
};

TEST_F(UrlLoaderTest, PostArrivesExactlyAsGiven) {
  // Large enough that libcurl would ask for "Expect: 100-continue", and
  // binary, NUL bytes included.
  std::string body;
  // 7 has no common factor with 256, so each run of 256 bytes holds every value once, starting 0,
  // 7, 14.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) body += static_cast<char>(i * 7 % 256);
  HttpRequest request;
  // The method is left at its default, which has to be POST. The %20 has to reach the server
  // neither decoded nor encoded a second time.
  request.url = url("/echo?x=1&y=%20");
  request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  request.body = body;

  auto recorder = load(request);

  EXPECT_EQ(recorder->events, (std::vector<std::string>{"response 200", "data", "finish"}));
  EXPECT_EQ(recorder->body, "ok");
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/echo?x=1&y=%20");
  // Compared as a bool, so a mismatch prints the size and not 3 MiB of bytes.
  EXPECT_TRUE(requests[0].body == body) << "body of " << requests[0].body.size() << " bytes";
  std::set<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.insert(name);
  // Three names and no more: the Accept that libcurl sends by default and the Expect it may add to
  // large posts have to be suppressed.
  EXPECT_EQ(names, (std::set<std::string>{"Content-Length", "Content-Type", "Host"}));
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "Content-Type") {
      EXPECT_EQ(value, "application/json; charset=utf-8");
    }
    if (name == "Content-Length") {
      EXPECT_EQ(value, std::to_string(body.size()));
    }
  }
}

TEST_F(UrlLoaderTest, MethodsHeadersAndBodiesArriveAsGiven) {
  struct Case {
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The Expect in the PATCH case is the caller's own and has to go through. httplib answers it
  // with an interim 100, which may not show up as a response event.
  const std::vector<Case> cases = {
      {"GET", "", {}},
      {"GET", "", {{"Accept", "application/json"}, {"X-Two", "1"}}},
      {"PUT", "put body", {{"X-Token", "abc def"}}},
      {"PATCH", "{}", {{"Content-Type", "application/json"}, {"Expect", "100-continue"}}},
      {"DELETE", "", {{"Authorization", "Bearer t"}}},
      {"POST", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.headers.size()) + " headers");
    HttpRequest request;
    request.method = c.method;
    request.url = url("/echo");
    request.body = c.body;
    request.headers = c.headers;
    auto recorder = load(request);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"response 200", "data", "finish"}));
    const auto requests = seen();
    ASSERT_FALSE(requests.empty());
    const Seen& arrived = requests.back();
    EXPECT_EQ(arrived.method, c.method);
    EXPECT_EQ(arrived.body, c.body);
    // Host and Content-Length are not the caller's, so they are set aside. What remains has to be
    // just the given headers, with no Accept or User-Agent added; both lists are sorted because
    // the order of arrival is lost.
    std::vector<std::pair<std::string, std::string>> extra;
    for (const auto& header : arrived.headers)
      if (header.first != "Host" && header.first != "Content-Length") extra.push_back(header);
    auto expected = c.headers;
    std::sort(expected.begin(), expected.end());
    std::sort(extra.begin(), extra.end());
    EXPECT_EQ(extra, expected);
  }
}

TEST_F(UrlLoaderTest, LargeResponseStreamsInSeveralChunksAndArrivesWhole) {
  auto recorder = load(get(url("/large")));

  EXPECT_EQ(recorder->events, (std::vector<std::string>{"response 200", "data", "finish"}));
  EXPECT_EQ(recorder->expectedLength, -1) << "a chunked body announces no length";
  // More than one chunk shows that the body was not gathered first and handed over in one piece.
  EXPECT_GT(recorder->chunks, 1);
  EXPECT_TRUE(recorder->body == largeBody()) << recorder->body.size() << " bytes";
}

TEST_F(UrlLoaderTest, ErrorStatusWithBodyIsANormalResponse) {
  HttpRequest request;
  request.url = url("/error");
  request.body = "{}";
  auto recorder = load(request);

  EXPECT_EQ(recorder->events, (std::vector<std::string>{"response 500", "data", "finish"}));
  EXPECT_EQ(recorder->body, R"({"error":"internal","detail":[1,2,3]})");
  // This answer announces its length, 37 bytes, so the value has to match the body instead of
  // being -1.
  EXPECT_EQ(recorder->expectedLength, static_cast<std::int64_t>(recorder->body.size()));
}

TEST_F(UrlLoaderTest, RedirectIsAnsweredNotFollowed) {
  auto recorder = load(get(url("/redirect")));

  EXPECT_EQ(recorder->events, (std::vector<std::string>{"response 302", "data", "finish"}));
  EXPECT_EQ(recorder->body, "moved");
  EXPECT_TRUE(seen().empty());
}

TEST_F(UrlLoaderTest, RefusedConnectionFailsWithCannotConnect) {
  // Stays in scope during the load, holding the port so that no other program starts to listen
  // there.
  LoopbackSocket closed(false);
  auto recorder = load(get("http://127.0.0.1:" + std::to_string(closed.port()) + "/"));

  EXPECT_EQ(recorder->events, (std::vector<std::string>{"fail -1004"}));
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->domain, "NSURLErrorDomain");
  EXPECT_EQ(recorder->error->description, "Could not connect to the server.");
}

TEST(UrlLoaderRawServerTest, HeadersSentAreExactlyThoseGiven) {
  GLibMainLoop loop;
  CurlUrlLoader loader;
  RawServer server(
      [](int fd) { writeAll(fd, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"); });
  HttpRequest request = get(server.url() + "path?q=1");
  // An empty value is a special case for libcurl, which drops a header given as a name and colon
  // alone. The double space and the lower-case name have to survive unchanged.
  request.headers = {{"X-Empty", ""}, {"X-Token", "a  b"}, {"accept-language", "fr"}};
  auto recorder = std::make_shared<Recorder>();
  loader.start(request, recorder);
  ASSERT_TRUE(loop.runUntil([&] { return recorder->done(); }, kPatience));
  // Joins the server's thread before head() reads the string that thread writes.
  server.finish();

  EXPECT_EQ(recorder->events, (std::vector<std::string>{"response 204", "finish"}));
  std::vector<std::string> lines;
  std::string head = server.head();
  // Cuts off one line at a time. The blank line that ends the head comes out as the empty string
  // in the expected set, and a multiset also shows a header sent twice.
  for (size_t end; (end = head.find("\r\n")) != std::string::npos; head.erase(0, end + 2))
    lines.push_back(head.substr(0, end));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "GET /path?q=1 HTTP/1.1");
  const std::multiset<std::string> headers(lines.begin() + 1, lines.end());
  EXPECT_EQ(headers,
            (std::multiset<std::string>{"", "Host: 127.0.0.1:" + std::to_string(server.port()),
                                        "X-Empty:", "X-Token: a  b", "accept-language: fr"}));
}

TEST(UrlLoaderRawServerTest, ConnectionLostMidAnswerFails) {
  struct Case {
    const char* name;
    std::function<void(int)> answer;
  };
  // Promises 100000 bytes, of which the cases send 1000 at most, so the end of the connection
  // cannot pass for the end of the body.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  const std::vector<Case> cases = {
      {"closed before answering", [](int) {}},
      {"closed mid-body", [&](int fd) { writeAll(fd, head + std::string(1000, 'x')); }},
      {"reset mid-body",
       [&](int fd) {
         writeAll(fd, head + std::string(1000, 'x'));
         // Linger switched on with a time of 0 makes close() send a reset instead of an orderly
         // end.
         linger abort{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
       }},
  };
  GLibMainLoop loop;
  CurlUrlLoader loader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.answer);
    auto recorder = std::make_shared<Recorder>();
    loader.start(get(server.url()), recorder);
    ASSERT_TRUE(loop.runUntil([&] { return recorder->done(); }, kPatience));
    EXPECT_EQ(recorder->finals, 1);
    ASSERT_TRUE(recorder->error);
    EXPECT_EQ(recorder->error->code, kUrlErrorNetworkConnectionLost);
    EXPECT_EQ(recorder->error->description, "The network connection was lost.");
    EXPECT_LT(recorder->body.size(), 100000u);
    EXPECT_FALSE(recorder->offMainThread);
  }
  EXPECT_EQ(loader.activeTransferCount(), 0u);
}

TEST_F(UrlLoaderTest, SilentServerFailsWithTimedOutAfterIdleTimeout) {
  HttpRequest request = get(url("/silent"));
  // /silent answers only when the test is over, so this one second is what ends the transfer.
  request.idleTimeout = 1s;
  auto recorder = load(request);

  EXPECT_EQ(recorder->events, (std::vector<std::string>{"fail -1001"}));
  EXPECT_EQ(recorder->error->description, "The request timed out.");
}

TEST_F(UrlLoaderTest, DisallowedUrlsFailOnALaterTurnWithoutNetwork) {
  struct Case {
    std::string url;
    long code;
  };
  // The codes form three groups: a scheme the loader does not accept, plain http to a host off the
  // loopback, and text that is no URL or names no host. In the fifth case the loopback address is
  // just the user name before the @, and the host is example.com.
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/file", kUrlErrorUnsupportedURL},
      {"file:///etc/passwd", kUrlErrorUnsupportedURL},
      {"javascript:alert(1)", kUrlErrorUnsupportedURL},
      {"http://example.com/", kUrlErrorSecureConnectionRequired},
      {"http://127.0.0.1@example.com/", kUrlErrorSecureConnectionRequired},
      {"not a url", kUrlErrorBadURL},
      {"", kUrlErrorBadURL},
      {"http://", kUrlErrorBadURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto recorder = std::make_shared<Recorder>();
    loader_->start(get(c.url), recorder);
    // start() may not call back before it returns, so the caller has its handle first. Even a
    // refused transfer counts as active until its failure is delivered.
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_EQ(loader_->activeTransferCount(), 1u);
    ASSERT_TRUE(runUntilDone(*recorder));
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"fail " + std::to_string(c.code)}));
    EXPECT_EQ(recorder->error->domain, "NSURLErrorDomain");
    EXPECT_FALSE(recorder->error->description.empty());
    EXPECT_EQ(loader_->activeTransferCount(), 0u);
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(UrlLoaderTest, InvalidMethodOrHeaderFailsOnALaterTurn) {
  // A line break in a method or header value would begin a header line of its own, here
  // X-Injected. A space in a header name is refused too, and so is an empty method, which does not
  // fall back to the default.
  const std::vector<HttpRequest> requests = {
      {"GET\r\nX-Injected: 1", url("/echo"), {}, "", 120s},
      {"GET", url("/echo"), {{"X-Header", "a\r\nX-Injected: 1"}}, "", 120s},
      {"GET", url("/echo"), {{"Bad Name", "value"}}, "", 120s},
      {"", url("/echo"), {}, "", 120s},
  };
  for (const auto& request : requests) {
    auto recorder = std::make_shared<Recorder>();
    loader_->start(request, recorder);
    EXPECT_TRUE(recorder->events.empty());
    ASSERT_TRUE(runUntilDone(*recorder));
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"fail -1"}));
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(UrlLoaderTest, UntrustedCertificateFailsWithServerCertificateUntrusted) {
  // A self-signed certificate for 127.0.0.1, trusted by nobody.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* certificate = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  // Valid from a minute ago until a day ahead, so the dates cannot be the reason for the refusal.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate is signed with its own key. Signing
  // comes last, as it covers the fields set before.
  X509_set_issuer_name(certificate, name);
  ASSERT_GT(X509_sign(certificate, key, EVP_sha256()), 0);
  httplib::SSLServer tls(certificate, key);
  // The server's TLS context holds its own references by now, so the ones made here can go.
  X509_free(certificate);
  EVP_PKEY_free(key);
  ASSERT_TRUE(tls.is_valid());
  tls.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("secret", "text/plain");
  });
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::yield();

  // load() reports a timeout without leaving the test, so the server is stopped and its thread
  // joined either way; destroying a joinable thread would end the program.
  auto recorder = load(get("https://127.0.0.1:" + std::to_string(port) + "/"));
  tls.stop();
  serving.join();

  EXPECT_EQ(recorder->events, (std::vector<std::string>{"fail -1202"}));
  EXPECT_NE(recorder->error->description.find("127.0.0.1"), std::string::npos);
}

TEST_F(UrlLoaderTest, CancelStopsCallbacksAndReleasesTheDelegate) {
  enum class At { kAfterStart, kInResponse, kInFirstData, kRefusedAfterStart };
  struct Case {
    const char* name;
    std::string url;
    At at;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"right after start", url("/large"), At::kAfterStart, {}},
      {"in didReceiveResponse", url("/large"), At::kInResponse, {"response 200"}},
      {"in the first didReceiveData", url("/large"), At::kInFirstData, {"response 200", "data"}},
      {"refused, before its failure turn", "ftp://127.0.0.1/", At::kRefusedAfterStart, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    // Shows whether someone else still holds the recorder once the test lets go, without keeping
    // it alive.
    std::weak_ptr<Recorder> watch = recorder;
    std::shared_ptr<UrlTransfer> transfer = loader_->start(get(c.url), recorder);
    UrlTransfer* handle = transfer.get();
    // Hooks can be set after start(), as callbacks wait for the loop to run. They capture a plain
    // pointer: the recorder owns its hooks, and a shared pointer there could tie recorder and
    // transfer into a cycle that keeps both alive.
    if (c.at == At::kInResponse) recorder->onResponse = [handle] { handle->cancel(); };
    if (c.at == At::kInFirstData) recorder->onData = [handle] { handle->cancel(); };
    if (c.at == At::kAfterStart || c.at == At::kRefusedAfterStart) {
      transfer->cancel();
    } else {
      ASSERT_TRUE(
          loop_.runUntil([&] { return recorder->events.size() == c.events.size(); }, kPatience));
    }
    // In the cases cancelled right after start the loop has not run yet, so cancel() itself has to
    // take the transfer off the count.
    EXPECT_EQ(loader_->activeTransferCount(), 0u);

    // A later transfer's whole life is time enough for a stray callback.
    load(get(url("/small")));
    EXPECT_EQ(recorder->events, c.events);
    // Needed beside the events, which merge chunks: a second chunk after the cancel would leave
    // them unchanged.
    EXPECT_LE(recorder->chunks, 1);
    transfer->cancel();  // again, after the end: nothing happens
    recorder.reset();
    // The transfer handle is still held here, so an ended transfer has to let go of its delegate
    // even while its handle lives.
    EXPECT_TRUE(watch.expired());
  }
}

TEST_F(UrlLoaderTest, DelegateMayCancelAnotherTransfer) {
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  loader_->start(get(url("/large")), first);
  // The second one has no answer yet, so it cannot finish before it is
  // cancelled however the two connections are scheduled.
  auto secondTransfer = loader_->start(get(url("/silent")), second);
  int secondEventsWhenCancelled = -1;
  first->onData = [&] {
    // onData comes for each chunk of the 8 MiB body; -1 means the cancel has not happened yet, so
    // it is done on the first chunk alone.
    if (secondEventsWhenCancelled >= 0) return;
    secondTransfer->cancel();
    secondEventsWhenCancelled = static_cast<int>(second->events.size());
  };

  ASSERT_TRUE(runUntilDone(*first));

  EXPECT_EQ(first->events, (std::vector<std::string>{"response 200", "data", "finish"}));
  EXPECT_TRUE(first->body == largeBody());
  EXPECT_EQ(static_cast<int>(second->events.size()), secondEventsWhenCancelled);
  EXPECT_FALSE(second->done());
  EXPECT_EQ(loader_->activeTransferCount(), 0u);
}

TEST_F(UrlLoaderTest, DelegateMayStartTransfersFromItsCallbacks) {
  // Each transfer starts the next from didFinishLoading, and a refused one
  // from didReceiveData, which must still fail on a later turn.
  constexpr size_t kChain = 4;
  std::vector<std::shared_ptr<Recorder>> chain;
  std::vector<std::shared_ptr<Recorder>> refused;
  std::function<void()> startNext = [&] {
    auto recorder = std::make_shared<Recorder>();
    // A plain pointer, as a recorder that held itself through its own hook would never be freed.
    Recorder* self = recorder.get();
    recorder->onData = [&, self] {
      // Lets just the first chunk start a refused transfer, so there is one for each recorder in
      // the chain.
      if (self->chunks != 1) return;
      auto other = std::make_shared<Recorder>();
      refused.push_back(other);
      loader_->start(get("gopher://127.0.0.1/"), other);
      EXPECT_TRUE(other->events.empty());
    };
    recorder->onFinish = [&] {
      // This recorder is already in chain, so sizes 1, 2 and 3 start another transfer and size 4
      // ends the chain.
      if (chain.size() < kChain) startNext();
    };
    chain.push_back(recorder);
    loader_->start(get(url("/small")), recorder);
  };
  startNext();

  ASSERT_TRUE(loop_.runUntil(
      [&] {
        // A refused transfer fails on a later turn and so may end after the chain does; both have
        // to be awaited.
        if (chain.size() < kChain || !chain.back()->done()) return false;
        for (const auto& r : refused)
          if (!r->done()) return false;
        return true;
      },
      kPatience));

  for (const auto& recorder : chain) {
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"response 200", "data", "finish"}));
    EXPECT_EQ(recorder->body, "hello");
    EXPECT_FALSE(recorder->offMainThread);
  }
  ASSERT_EQ(refused.size(), kChain);
  for (const auto& recorder : refused)
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"fail -1002"}));
  EXPECT_EQ(loader_->activeTransferCount(), 0u);
}

TEST_F(UrlLoaderTest, TransfersRunSideBySideOnTheMainThread) {
  // No more than the test server's listen backlog takes at once: beyond
  // it, a connection waits a second for its SYN to be sent again.
  std::vector<std::shared_ptr<Recorder>> recorders;
  for (int i = 0; i < 6; ++i) {
    recorders.push_back(std::make_shared<Recorder>());
    loader_->start(get(url(i % 2 ? "/large" : "/small")), recorders.back());
  }
  // All six are still counted, as none can finish before the loop runs.
  EXPECT_EQ(loader_->activeTransferCount(), 6u);

  ASSERT_TRUE(loop_.runUntil(
      [&] {
        for (const auto& r : recorders)
          if (!r->done()) return false;
        return true;
      },
      kPatience));

  for (size_t i = 0; i < recorders.size(); ++i) {
    EXPECT_EQ(recorders[i]->events, (std::vector<std::string>{"response 200", "data", "finish"}));
    EXPECT_TRUE(recorders[i]->body == (i % 2 ? largeBody() : "hello"));
    EXPECT_FALSE(recorders[i]->offMainThread);
  }
}

TEST_F(UrlLoaderTest, RunningTransferKeepsTheContextBusy) {
  // The host hands the context's count to the loader it makes.
  PlatformServices services;
  // Replaces the fixture's loader with one that reports its transfers to services.activity, which
  // the context below is given as well.
  loader_.emplace(services.activity);
  Context::install(std::make_shared<Context>(services));
  // Takes the context out again on each way out of the test, a failed ASSERT included, so later
  // tests do not find it installed.
  struct Uninstall {
    ~Uninstall() { Context::install(nullptr); }
  } uninstall;

  for (const std::string& address : {url("/small"), std::string("ftp://127.0.0.1/")}) {
    SCOPED_TRACE(address);
    auto recorder = std::make_shared<Recorder>();
    // Starts as true, so the check below also fails if no final callback came. The transfer has to
    // leave the count before that callback, so a delegate that asks there finds the context idle.
    bool busyInFinalCallback = true;
    recorder->onFinish =
        recorder->onFail = [&] { busyInFinalCallback = Context::current().isBusy(); };
    loader_->start(get(address), recorder);
    EXPECT_TRUE(Context::current().isBusy());
    ASSERT_TRUE(runUntilDone(*recorder));
    EXPECT_FALSE(busyInFinalCallback);
    EXPECT_FALSE(Context::current().isBusy());
  }
}

TEST_F(UrlLoaderTest, DestroyingTheLoaderCancelsWithoutCallbacks) {
  for (const bool fromCallback : {false, true}) {
    SCOPED_TRACE(fromCallback ? "from the delegate's callback" : "from outside");
    auto recorder = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> watch = recorder;
    // Separate from the fixture's loader, which is needed afterwards to run another transfer.
    std::optional<CurlUrlLoader> doomed(std::in_place);
    std::shared_ptr<UrlTransfer> transfer = doomed->start(get(url("/trickle")), recorder);
    // Destroys the loader while it is in the middle of calling the delegate, the hardest moment
    // for it to go.
    if (fromCallback) recorder->onData = [&] { doomed.reset(); };
    ASSERT_TRUE(loop_.runUntil([&] { return recorder->chunks > 0; }, kPatience));
    // Does nothing when the callback has already emptied the optional.
    doomed.reset();
    const auto eventsAtEnd = recorder->events;

    load(get(url("/small")));
    EXPECT_EQ(recorder->events, eventsAtEnd);
    EXPECT_FALSE(recorder->done());
    if (fromCallback) {
      EXPECT_EQ(recorder->chunks, 1);
    }
    transfer->cancel();  // the loader is gone: nothing to do
    recorder.reset();
    EXPECT_TRUE(watch.expired());
  }
}

TEST_F(UrlLoaderTest, ThousandSequentialTransfersLeaveNothingBehind) {
  load(get(url("/small")));  // warm the connection cache
  // Taken after one transfer, so a connection kept open for reuse is already counted and does not
  // pass for a leak.
  const int descriptorsBefore = openDescriptorCount();
  std::vector<std::weak_ptr<Recorder>> delegates;
  for (int i = 0; i < 1000; ++i) {
    auto recorder = std::make_shared<Recorder>();
    delegates.push_back(recorder);
    loader_->start(get(url("/small")), recorder);
    // Stops at the first failure, as going on could mean a minute's wait for each transfer left.
    ASSERT_TRUE(runUntilDone(*recorder)) << "transfer " << i;
    ASSERT_EQ(recorder->body, "hello") << "transfer " << i;
  }

  EXPECT_EQ(loader_->activeTransferCount(), 0u);
  for (const auto& delegate : delegates) EXPECT_TRUE(delegate.expired());
  // Server and client may each keep a connection or two open for reuse.
  EXPECT_LE(openDescriptorCount(), descriptorsBefore + 4);
}

TEST(UrlPolicyTest, AllowsHttpsAnywhereAndHttpOnlyOnLoopback) {
  // The traps are hosts that merely look local: localhost or the loopback address at the front of
  // a longer name, or as the user part before an @. 0x7f.1 is allowed, as 0x7f is 127 and the
  // short form fills in zeros. The last case passes its length of 30, since the NUL after 16
  // characters would otherwise end the string and leave an allowed URL.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/path?q=1", true},
      {"HTTPS://Example.COM", true},
      {"https://127.0.0.1:8443/", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.255.1.2/", true},
      {"http://0x7f.1/", true},
      {"http://localhost/", true},
      {"http://LocalHost:1/", true},
      {"http://[::1]:80/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://user:pw@127.0.0.1/", true},
      {"http://example.com/", false},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://[::2]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1@example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"data:text/plain,hello", false},
      {"//127.0.0.1/", false},
      {"127.0.0.1/", false},
      {"https://exa mple.com/", false},
      {"", false},
      {std::string("http://127.0.0.1\0.example.com/", 30), false},
  };
  const CurlUrlLoader loader;
  for (const auto& [url, allowed] : cases) {
    std::string why;
    EXPECT_EQ(loader.isAllowed(url, &why), allowed) << url << ": " << why;
    // A reason is given on refusal and only then.
    EXPECT_EQ(why.empty(), allowed) << url;
  }
  // The reason is optional, so a null pointer has to be accepted.
  EXPECT_FALSE(loader.isAllowed("ftp://x/", nullptr));
}

TEST(UrlErrorTest, CurlResultsMapToUrlErrors) {
  // libcurl's result codes, which are part of its stable interface.
  const std::vector<std::tuple<int, long, long>> cases = {
      {28, 0, kUrlErrorTimedOut},
      {7, ECONNREFUSED, kUrlErrorCannotConnectToHost},
      {7, ENETUNREACH, kUrlErrorNotConnectedToInternet},
      {6, 0, kUrlErrorCannotFindHost},
      {18, 0, kUrlErrorNetworkConnectionLost},
      {52, 0, kUrlErrorNetworkConnectionLost},
      {55, EPIPE, kUrlErrorNetworkConnectionLost},
      {56, ECONNRESET, kUrlErrorNetworkConnectionLost},
      {8, 0, kUrlErrorBadServerResponse},
      {60, 0, kUrlErrorServerCertificateUntrusted},
      {35, 0, kUrlErrorSecureConnectionFailed},
      {1, 0, kUrlErrorUnsupportedURL},
      {3, 0, kUrlErrorBadURL},
      {27, 0, kUrlErrorUnknown},
  };
  // Code 7 appears twice, as libcurl uses it for a failed connect of either kind and just the
  // errno tells a refusal from an unreachable network. The last row, 27, shows the fallback to the
  // unknown error.
  for (const auto& [curlCode, osErrno, code] : cases) {
    const Error error = urlErrorForCurlResult(curlCode, osErrno, "example.com");
    EXPECT_EQ(error.domain, "NSURLErrorDomain") << curlCode;
    EXPECT_EQ(error.code, code) << curlCode;
    EXPECT_FALSE(error.description.empty()) << curlCode;
  }
}

}  // namespace
}  // namespace vantrel::platform
