/*
 * Answers HTTP on one background thread: run accepts a connection, handle reads one request and
 * replies, and the connection is closed before the next is taken. The test's thread sets the
 * answers and reads the records while that thread runs, so mutex_ guards package_, answers_ and
 * seen_. Only GETs of the package are recorded.
 */
#include "support/PackageServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vantrel::testing {

namespace {

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished client
    // into a false result instead of a SIGPIPE that would end the test.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text;
}

}  // namespace

PackageServer::PackageServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is zero, so the kernel picks a free one at bind, and getsockname reads
  // it back.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0)
    std::abort();
  port_ = ntohs(address.sin_port);
  // Started last, because run uses the listener and the stop pipe at once.
  thread_ = std::thread([this] { run(); });
}

PackageServer::~PackageServer() {
  (void)!::write(stop_[1], "x", 1);
  // The thread polls these descriptors, so they are closed only after it ends. A connection being
  // handled is finished first.
  thread_.join();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

std::string PackageServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void PackageServer::serve(std::function<Package(int)> package) {
  std::lock_guard lock(mutex_);
  package_ = std::move(package);
}

void PackageServer::answer(const std::string& action, const std::string& json) {
  std::lock_guard lock(mutex_);
  // The key is the whole path as it stands in the request line, so handle can look it up directly;
  // a second answer for the same action replaces the first.
  answers_["/index.php/ws/" + action] = json;
}

std::vector<PackageServer::Seen> PackageServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t PackageServer::bytesSent() const {
  std::size_t total = 0;
  // seen() takes the lock and returns a copy. Locking here as well would deadlock, as the mutex is
  // not recursive.
  for (const auto& one : seen()) total += one.bodyBytes;
  return total;
}

void PackageServer::run() {
  for (;;) {
    pollfd waits[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    // Checked before the listener, so a waiting connection is not taken up once the server is
    // stopping.
    if (waits[1].revents) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    handle(connection);
    ::close(connection);
  }
}

void PackageServer::handle(int connection) {
  // The head, then as much body as Content-Length says.
  std::string request;
  char buffer[16384];
  std::size_t headEnd = std::string::npos;
  // The head may arrive in several pieces, and the last piece may already hold the start of the
  // body, which stays in request.
  while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string head = request.substr(0, headEnd);
  std::map<std::string, std::string> fields;
  std::size_t lineStart = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineStart);
  while (lineStart != std::string::npos) {
    const std::size_t next = head.find("\r\n", lineStart + 2);
    // On the last line next is npos; the length is then still larger than what remains, and substr
    // stops at the end.
    const std::string line = head.substr(lineStart + 2, next - lineStart - 2);
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      // Lower-cased names make "Range" and "range" the same field; of duplicates, the last one
      // stays.
      fields[lower(line.substr(0, colon))] = line.substr(value);
    }
    lineStart = next;
  }
  const std::size_t space = requestLine.find(' ');
  const std::string method = requestLine.substr(0, space);
  // In "GET /p.zip HTTP/1.1" the spaces are at 3 and 10, so this takes 6 characters from index 4:
  // "/p.zip".
  const std::string path =
      requestLine.substr(space + 1, requestLine.find(' ', space + 1) - space - 1);
  if (method == "POST") {
    const std::size_t wanted = fields.count("content-length")
                                   ? std::strtoull(fields["content-length"].c_str(), nullptr, 10)
                                   : 0;
    // The body starts 4 bytes after headEnd. It is read although nothing uses it, because closing
    // a socket with unread data can reset the connection and lose the answer.
    while (request.size() - headEnd - 4 < wanted) {
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
  }

  std::string answer;
  {
    std::lock_guard lock(mutex_);
    if (method == "POST" && answers_.count(path)) answer = answers_[path];
  }
  if (method == "POST" || path != "/p.zip") {
    // An answer set to empty text counts as none and gives a 404, as does a GET of any other path.
    const std::string status = answer.empty() ? "404 Not Found" : "200 OK";
    sendAll(connection, "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(answer.size()) +
                            "\r\nConnection: close\r\n\r\n" + answer);
    return;
  }

  Seen seen;
  seen.range = fields["range"];
  seen.ifRange = fields["if-range"];
  Package package;
  {
    std::lock_guard lock(mutex_);
    // The number holds because connections are handled one at a time and each package GET adds one
    // record. The function runs with the mutex held, so it must not call back into serve, answer,
    // seen or bytesSent.
    const int n = static_cast<int>(seen_.size()) + 1;
    package = package_ ? package_(n) : Package{};
  }
  // "bytes=N-" only: what a resuming client asks for.
  std::optional<std::size_t> from;
  // The prefix test also ensures the string is not empty before back() is called. A closed range
  // such as "bytes=5-9" gets the whole body with a 200.
  if (package.ranges && seen.range.rfind("bytes=", 0) == 0 && seen.range.back() == '-') {
    const bool current = seen.ifRange.empty() ||
                         (!package.etag.empty() && seen.ifRange == package.etag) ||
                         (!package.lastModified.empty() && seen.ifRange == package.lastModified);
    // Parsing starts after "bytes=" and stops at the dash: "bytes=100-" gives 100. A start at or
    // past the end leaves from unset, so the answer is a full 200, not a 416.
    const std::size_t start = std::strtoull(seen.range.c_str() + 6, nullptr, 10);
    if (current && start < package.body.size()) from = start;
  }
  const std::size_t size = package.body.size();
  const std::string_view body = std::string_view(package.body).substr(from.value_or(0));
  std::string response = from ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  response += "Content-Type: application/zip\r\nAccept-Ranges: bytes\r\nConnection: close\r\n";
  // This is the full length even when dropAfter cuts the body short; the client can tell from it
  // that bytes are missing. For 250 bytes resumed at 100 it is 150, with "bytes 100-249/250" as
  // the range.
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (from)
    response +=
        "Content-Range: " +
        (package.contentRange.empty() ? "bytes " + std::to_string(*from) + "-" +
                                            std::to_string(size - 1) + "/" + std::to_string(size)
                                      : package.contentRange) +
        "\r\n";
  if (!package.etag.empty()) response += "ETag: " + package.etag + "\r\n";
  if (!package.lastModified.empty()) response += "Last-Modified: " + package.lastModified + "\r\n";
  for (const auto& [name, value] : package.headers) response += name + ": " + value + "\r\n";
  response += "\r\n";
  seen.status = from ? 206 : 200;
  // dropAfter counts the bytes of this answer, not positions in the package: resumed at 100 with a
  // limit of 40, bytes 100 to 139 are sent.
  const std::size_t sending = std::min(body.size(), package.dropAfter.value_or(body.size()));
  if (sendAll(connection, response)) {
    // In pieces, so that the client sees several chunks before a drop.
    constexpr std::size_t kPiece = 16384;
    // A body of 40000 bytes goes out as 16384, 16384 and 7232.
    for (std::size_t offset = 0; offset < sending; offset += kPiece) {
      const std::size_t piece = std::min(kPiece, sending - offset);
      if (!sendAll(connection, body.substr(offset, piece))) break;
      seen.bodyBytes += piece;
    }
  }
  std::lock_guard lock(mutex_);
  // Recorded before run closes the connection, so a client that reads until the close finds its
  // GET in seen().
  seen_.push_back(seen);
}

}  // namespace vantrel::testing
