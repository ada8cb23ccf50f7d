/*
 * Splits a form body into pairs and keeps them, decoded, in a map. Form::parse cuts at "&" and "="
 * before it decodes, so an escaped separator stays inside its key or value. commonValue returns
 * what that single pass left; actionValue runs percentDecode over the same stored text again, so
 * it can fail on a value that commonValue returns.
 */
#include "Form.h"

namespace vantrel::devserver {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must exist before they are read: for "%4", i + 2 equals the size of 2, so
    // decoding stops here.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

Form Form::parse(std::string_view body) {
  Form form;
  while (!body.empty()) {
    const auto end = body.find('&');
    const std::string_view pair = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    const auto key = percentDecode(pair.substr(0, equals));
    const auto value = percentDecode(equals == std::string_view::npos ? std::string_view()
                                                                      : pair.substr(equals + 1));
    // A pair without "=" is kept with an empty value; one with an empty key is dropped.
    if (!key || !value || key->empty()) continue;
    form.pairs_[*key] = *value;
  }
  return form;
}

std::optional<std::string> Form::commonValue(const std::string& key) const {
  const auto found = pairs_.find(key);
  if (found == pairs_.end()) return std::nullopt;
  return found->second;
}

// A sent "%2540" is stored as "%40" and comes out here as "@".
std::optional<std::string> Form::actionValue(const std::string& key) const {
  const auto once = commonValue(key);
  if (!once) return std::nullopt;
  return percentDecode(*once);
}

}  // namespace vantrel::devserver
