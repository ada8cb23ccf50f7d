#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace vantrel {

// The strict escape: everything but ASCII letters, digits and "-_.~"
// becomes %XX per UTF-8 byte.
VANTREL_EXPORT std::string urlEncodeStrict(std::string_view text);

// The form body: "key=value" pairs joined by "&". Letters, digits and
// "-_.!~*'();/?:@$," stay; everything else, "%" included, becomes %XX per
// UTF-8 byte.
VANTREL_EXPORT std::string URLQueryString(const std::map<std::string, std::string>& parameters);

// The text of `value` as a formatter would print it into a key or a
// parameter: strings as they are, integers in decimal, absent as "(null)".
std::string formatValue(const nlohmann::json* value);

}  // namespace vantrel
