#include "platform/FileURL.h"

#include <cctype>

namespace vantrel {

namespace {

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

}  // namespace

std::string fileURLString(const std::filesystem::path& path, bool isDirectory) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "file://";
  const std::string raw = std::filesystem::absolute(path).lexically_normal().string();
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
  if (url.empty() || url.front() != '/') return std::nullopt;
  if (const auto end = url.find_first_of("?#"); end != std::string_view::npos)
    url = url.substr(0, end);
  std::string path;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && hexValue(url[i + 1]) >= 0 &&
        hexValue(url[i + 2]) >= 0) {
      const char decoded = static_cast<char>(hexValue(url[i + 1]) * 16 + hexValue(url[i + 2]));
      if (decoded == '\0') return std::nullopt;
      path += decoded;
      i += 2;
    } else {
      path += url[i];
    }
  }
  return std::filesystem::path(path);
}

}  // namespace vantrel
