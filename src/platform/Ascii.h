#pragma once

#include <cstddef>
#include <string_view>

// Character checks for the plain ASCII forms that outside text must take
// (folder names, identifiers, sizes). Unlike <cctype> they ignore the
// locale, and unlike <regex> they cost nothing to set up, which matters on
// the launch path.
namespace vantrel::platform::ascii {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool isLetterOrDigit(char c) { return isLetter(c) || isDigit(c); }
constexpr bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

constexpr char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `a` and `b` are the same but for the case of letters (header
// field names, say).
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLower(a[i]) != toLower(b[i])) return false;
  return true;
}

// Whether `text` is `first` followed by `rest`, between `minimum` and
// `maximum` characters long in all.
template <typename First, typename Rest>
constexpr bool isToken(std::string_view text, std::size_t minimum, std::size_t maximum, First first,
                       Rest rest) {
  if (text.size() < minimum || text.size() > maximum) return false;
  if (text.empty()) return true;
  if (!first(text.front())) return false;
  for (std::size_t i = 1; i < text.size(); ++i)
    if (!rest(text[i])) return false;
  return true;
}

}  // namespace vantrel::platform::ascii
