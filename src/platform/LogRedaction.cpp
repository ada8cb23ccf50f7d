#include "platform/LogRedaction.h"

#include <cctype>

#include "platform/JsonText.h"

namespace vantrel {

using nlohmann::json;

namespace {

bool isSecretKey(const std::string& key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("password") != std::string::npos || lower.find("token") != std::string::npos;
}

}  // namespace

json redactedForLog(const json& value) {
  if (value.is_object()) {
    json copy = json::object();
    for (const auto& [key, member] : value.items())
      copy[key] = isSecretKey(key) ? json("<redacted>") : redactedForLog(member);
    return copy;
  }
  if (value.is_array()) {
    json copy = json::array();
    for (const auto& member : value) copy.push_back(redactedForLog(member));
    return copy;
  }
  return value;
}

std::string redactedMessage(const std::optional<std::string>& message) {
  if (!message) return "(null)";
  const auto parsed = platform::parseJsonText(*message);
  if (!parsed) return *message;
  return redactedForLog(*parsed).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vantrel
