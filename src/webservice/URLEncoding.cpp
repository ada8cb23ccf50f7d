#include "webservice/URLEncoding.h"

#include <cctype>
#include <cstring>

namespace vantrel {

namespace {

std::string escape(std::string_view text, const char* keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (const unsigned char c : text) {
    if (std::isalnum(c) || (c != '\0' && std::strchr(keep, c) != nullptr)) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0xf];
    }
  }
  return escaped;
}

}  // namespace

std::string urlEncodeStrict(std::string_view text) { return escape(text, "-_.~"); }

std::string URLQueryString(const std::map<std::string, std::string>& parameters) {
  // Lenient, but a raw "&", "=" or "+" in a device name or a token handed
  // out by the server would split or change the pairs: any form decoder
  // reads them back from their escapes.
  static constexpr const char* kFormKeep = "-_.!~*'();/?:@$,";
  std::string body;
  for (const auto& [key, value] : parameters) {
    if (!body.empty()) body += '&';
    body += escape(key, kFormKeep);
    body += '=';
    body += escape(value, kFormKeep);
  }
  return body;
}

std::string formatValue(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return "(null)";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (number == static_cast<double>(static_cast<long long>(number)))
      return std::to_string(static_cast<long long>(number));
  }
  return value->dump();
}

}  // namespace vantrel
