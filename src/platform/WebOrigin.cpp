/*
 * Reduces an http or https URL to its origin in one left-to-right pass: scheme, then authority,
 * then host and port. A failed check answers nothing at once, so a caller sees either a complete
 * normalized origin or none. The port is turned into a number before the result is built, which
 * lets a default port be dropped however it was written.
 */
#include "platform/WebOrigin.h"

#include "platform/Ascii.h"

namespace vantrel::platform {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isHostCharacter(char c) {
  return ascii::isLetterOrDigit(c) || c == '-' || c == '.' || c == '_';
}

bool isBracketedHostCharacter(char c) { return ascii::isHexDigit(c) || c == ':' || c == '.'; }

}  // namespace

std::optional<std::string> webOrigin(std::string_view url) {
  std::string scheme;
  std::size_t at = 0;
  while (at < url.size() && ascii::isLetter(url[at])) scheme += lower(url[at++]);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (url.substr(at, 3) != "://") return std::nullopt;
  at += 3;
  const std::size_t end = url.find_first_of("/?#", at);
  std::string_view authority = url.substr(at, end == std::string_view::npos ? url.npos : end - at);
  // A browser ends the authority at a backslash too, and drops blanks.
  for (char c : authority)
    if (c == '\\' || static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      return std::nullopt;
  // The last '@' ends the user information, so "a@b@c" leaves the host "c".
  if (const auto userEnd = authority.rfind('@'); userEnd != std::string_view::npos)
    authority.remove_prefix(userEnd + 1);

  std::string host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    // A bracket pair with nothing inside has ']' at index 1 and is refused here.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    for (char c : authority.substr(1, close - 1)) {
      if (!isBracketedHostCharacter(c)) return std::nullopt;
      host += lower(c);
    }
    host = "[" + host + "]";
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    const std::string_view name = authority.substr(0, colon);
    if (name.empty()) return std::nullopt;
    for (char c : name) {
      if (!isHostCharacter(c)) return std::nullopt;
      host += lower(c);
    }
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }

  long port = scheme == "https" ? 443 : 80;
  const long defaultPort = port;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    // Five digits bound the number at 99999, so it cannot overflow before the range check. A lone
    // ':' keeps the default port.
    if (rest.size() > 5) return std::nullopt;
    if (!rest.empty()) {
      port = 0;
      for (char c : rest) {
        if (!ascii::isDigit(c)) return std::nullopt;
        port = port * 10 + (c - '0');
      }
      if (port > 65535) return std::nullopt;
    }
  }
  std::string origin = scheme + "://" + host;
  if (port != defaultPort) origin += ":" + std::to_string(port);
  return origin;
}

}  // namespace vantrel::platform
