/*
 * Builds masked copies of JSON for log lines, leaving the input unchanged. redactedForLog and
 * redactedMessage share one recursive walk, which masks members by key name and also enters
 * strings that hold JSON text. shapeForLog stands apart and reports just type and size.
 */
#include "platform/LogRedaction.h"

#include <cctype>

#include "platform/JsonText.h"

namespace vantrel {

using nlohmann::json;

namespace {

// Deeper parts of a value are not walked; a log line never needs them.
constexpr int kMaximumRedactionDepth = 64;
constexpr std::size_t kMaximumRedactedMessageBytes = 64 * 1024;

bool isSecretKey(const std::string& key) {
  std::string lower;
  // tolower is undefined for negative values, which a plain char can hold, hence the cast.
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matches substrings: "accessToken" is masked, and so is "tokenCount".
  return lower.find("password") != std::string::npos || lower.find("token") != std::string::npos;
}

// The JSON object or array that `text` holds, if it holds one.
std::optional<json> embeddedJSON(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) return std::nullopt;
  return platform::parseJsonText(text);
}

json redacted(const json& value, int depth) {
  // Depth 64 is still walked and 65 is replaced. Unwrapping JSON text costs a level too, which
  // bounds strings nested in strings.
  if (depth > kMaximumRedactionDepth) return json("<too deep>");
  if (value.is_object()) {
    json copy = json::object();
    for (const auto& [key, member] : value.items())
      copy[key] = isSecretKey(key) ? json("<redacted>") : redacted(member, depth + 1);
    return copy;
  }
  if (value.is_array()) {
    json copy = json::array();
    for (const auto& member : value) copy.push_back(redacted(member, depth + 1));
    return copy;
  }
  if (value.is_string()) {
    // The result is dumped back to text, so the member stays a string. The replace handler
    // substitutes invalid UTF-8, on which dump would otherwise throw.
    if (auto inner = embeddedJSON(value.get_ref<const std::string&>()))
      return redacted(*inner, depth + 1).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return value;
}

}  // namespace

json redactedForLog(const json& value) { return redacted(value, 0); }

std::string redactedMessage(const std::optional<std::string>& message) {
  if (!message) return "(null)";
  if (message->size() > kMaximumRedactedMessageBytes)
    return "(a message of " + std::to_string(message->size()) + " bytes)";
  if (auto parsed = embeddedJSON(*message))
    return redactedForLog(*parsed).dump(-1, ' ', false, json::error_handler_t::replace);
  return *message;
}

std::string shapeForLog(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      // Counts bytes, not characters: "é" in UTF-8 is 2.
      return "string of " + std::to_string(value.get_ref<const std::string&>().size()) + " bytes";
    case json::value_t::object:
      return "object of " + std::to_string(value.size()) + " members";
    case json::value_t::array:
      return "array of " + std::to_string(value.size()) + " elements";
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    default:
      return "number";
  }
}

}  // namespace vantrel
