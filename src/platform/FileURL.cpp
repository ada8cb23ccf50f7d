/*
 * Converts between file system paths and file URLs, and picks the last name out of a URL's path.
 * fileURLString escapes, byte by byte, whatever keepsInPath refuses, and pathFromFileURL undoes
 * this through percentDecoded. Both URL readers cut the query and fragment before decoding, so an
 * escaped ? or # stays part of the name.
 */
#include "platform/FileURL.h"

#include <algorithm>
#include <cctype>

namespace vantrel {

namespace {

// Refuses %, ? and #, so a name holding one is not read back as an escape, a query or a fragment.
bool keepsInPath(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '/':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with its percent-escapes decoded, or nothing when one decodes to
// NUL, which no path may hold.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A % without two hex digits after it stays as it is; %5F gives 5 * 16 + 15 = 95, an
    // underscore.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      const char c = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      if (c == '\0') return std::nullopt;
      decoded += c;
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

bool isSchemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string fileURLString(const std::filesystem::path& path, bool isDirectory) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "file://";
  const std::string raw = std::filesystem::absolute(path).lexically_normal().string();
  // Unsigned bytes keep the shift below inside kHex: 0xC3 gives indexes 12 and 3, so %C3.
  for (unsigned char c : raw) {
    if (keepsInPath(c)) {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += kHex[c >> 4];
      text += kHex[c & 0xf];
    }
  }
  if (isDirectory && text.back() != '/') text += '/';
  return text;
}

std::optional<std::filesystem::path> pathFromFileURL(std::string_view url) {
  constexpr std::string_view kPrefix = "file://";
  if (url.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  url.remove_prefix(kPrefix.size());
  if (url.substr(0, 9) == "localhost") url.remove_prefix(9);
  // After an optional localhost the path must begin at once, so a URL naming another host ends
  // here.
  if (url.empty() || url.front() != '/') return std::nullopt;
  if (const auto end = url.find_first_of("?#"); end != std::string_view::npos)
    url = url.substr(0, end);
  const auto path = percentDecoded(url);
  if (!path) return std::nullopt;
  return std::filesystem::path(*path);
}

std::string lastPathComponentOfURL(std::string_view url) {
  if (const auto end = url.find_first_of("?#"); end != std::string_view::npos)
    url = url.substr(0, end);
  // The text before the colon must look like a scheme: /a:b starts with a slash, so it keeps its
  // colon.
  if (const auto colon = url.find(':');
      colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(url.front())) &&
      std::all_of(url.begin(), url.begin() + colon, isSchemeCharacter)) {
    url.remove_prefix(colon + 1);
    if (url.substr(0, 2) == "//") {
      const auto pathStart = url.find('/', 2);
      url = pathStart == std::string_view::npos ? std::string_view() : url.substr(pathStart);
    }
  }
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, which takes the whole text.
  const std::string_view component = url.substr(url.find_last_of('/') + 1);
  return percentDecoded(component).value_or(std::string(component));
}

}  // namespace vantrel
