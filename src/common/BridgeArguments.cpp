/*
 * Converts loosely typed JSON values into numbers and flags by checking the type first and, for
 * text, the first significant characters.
 */
#include "common/BridgeArguments.h"

#include <cctype>
#include <string>

#include "editions/VNTEdition.h"

namespace vantrel {

using nlohmann::json;

std::optional<std::int64_t> numericArgument(const json& value) {
  if (value.is_number()) return integerValue(value);
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    const char c = text[first];
    // Only the first non-blank character is tested: " 12ab" goes on to integerValue, "abc" gives
    // nothing.
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '+') return std::nullopt;
    return integerValue(value);
  }
  return std::nullopt;
}

std::optional<bool> strictFlag(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return std::nullopt;
}

bool lenientFlag(const json& value) {
  if (const auto flag = strictFlag(value)) return *flag;
  if (value.is_null()) return false;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) return false;
    const char c = text[first];
    if (c == 'Y' || c == 'y' || c == 'T' || c == 't') return true;
    // Skips one sign and then the zeros, so the first other character decides: "-007" stops at 7
    // and is true, "00" runs off the end and is false, and "0x1" stops at x and is false.
    std::size_t i = first + (c == '+' || c == '-' ? 1 : 0);
    while (i < text.size() && text[i] == '0') ++i;
    return i < text.size() && text[i] >= '1' && text[i] <= '9';
  }
  // Objects and arrays end up here, even empty ones.
  return true;
}

}  // namespace vantrel
