#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace vantrel::platform {

// Base64 (RFC 4648, the standard alphabet, padded).
VANTREL_EXPORT std::string base64Encode(std::string_view bytes);

// The bytes `text` encodes, or nothing when it is not canonical padded
// Base64: a wrong length, a character outside the alphabet, padding
// anywhere but at the end, or bits left over after the last byte.
VANTREL_EXPORT std::optional<std::string> base64Decode(std::string_view text);

}  // namespace vantrel::platform
