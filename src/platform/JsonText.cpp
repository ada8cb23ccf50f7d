#include "platform/JsonText.h"

#include <algorithm>

#include "platform/Utf8.h"

namespace vantrel::platform {

int jsonNestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

bool isJsonText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  try {
    return nlohmann::json::accept(text);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<nlohmann::json> parseJsonText(std::string_view text, std::string* why,
                                            int maxNesting) {
  const auto refuse = [why](const char* reason) -> std::optional<nlohmann::json> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  // Before the parser: it builds the whole value, and the value is what
  // would later be walked recursively.
  const int limit = std::min(maxNesting, kMaxJsonNesting);
  if (jsonNestingDepth(text, limit) > limit) return refuse("the JSON text is nested too deeply");
  // The parser takes a NUL byte for the end of the text and would quietly
  // ignore whatever follows it; JSON never holds a raw one.
  if (text.find('\0') != std::string_view::npos) return refuse("the JSON text holds a NUL byte");
  try {
    // Without exceptions the parser discards the value on any error, a
    // number that overflows a double included.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return refuse("not valid JSON");
    return value;
  } catch (const std::exception&) {
    // Out of memory, or anything else the library might still throw.
    return refuse("the JSON text could not be read");
  }
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + text.size() / 8 + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // The run of bytes that stand as they are, appended at once.
    std::size_t end = i;
    while (end < text.size()) {
      const auto c = static_cast<unsigned char>(text[end]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++end;
    }
    out.append(text.data() + i, end - i);
    if (end == text.size()) break;
    i = end;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(text, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.data() + i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

}  // namespace vantrel::platform
