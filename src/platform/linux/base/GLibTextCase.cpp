#include "platform/linux/base/GLibTextCase.h"

#include <glib.h>

#include <optional>

namespace vantrel::platform {

namespace {

constexpr gunichar kCapitalIWithDotAbove = 0x0130;
constexpr gunichar kCombiningDotAbove = 0x0307;
constexpr gunichar kCapitalSigma = 0x03A3;
constexpr gunichar kSmallSigma = 0x03C3;
constexpr gunichar kSmallFinalSigma = 0x03C2;

// The character starting at `at`, or nothing when none valid starts there.
std::optional<gunichar> characterAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const gunichar c = g_utf8_get_char_validated(text.data() + at, text.size() - at);
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return std::nullopt;
  return c;
}

void append(std::string& out, gunichar c) {
  char bytes[6];
  out.append(bytes, g_unichar_to_utf8(c, bytes));
}

}  // namespace

// GLib's g_utf8_strdown follows the process locale (Turkish "I" becomes a
// dotless i), and stored keys must not change with the user's language. So
// this is its mapping in the neutral locale, character by character: the
// simple mapping of GLib's tables, plus the two characters whose lower case
// is not one fixed character.
std::string GLibTextCase::lowercased(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = characterAt(text, at);
    if (!c) {
      out += text[at++];
      continue;
    }
    const std::size_t next = at + g_unichar_to_utf8(*c, nullptr);
    if (*c == kCapitalIWithDotAbove) {
      out += 'i';
      append(out, kCombiningDotAbove);
    } else if (*c == kCapitalSigma) {
      // Final form unless a letter follows.
      const auto following = characterAt(text, next);
      append(out, following && g_unichar_isalpha(*following) ? kSmallSigma : kSmallFinalSigma);
    } else {
      append(out, g_unichar_tolower(*c));
    }
    at = next;
  }
  return out;
}

}  // namespace vantrel::platform
