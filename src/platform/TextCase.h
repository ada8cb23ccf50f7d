#pragma once

#include <string>
#include <string_view>

#include "platform/Export.h"

namespace vantrel::platform {

// `text` lower-cased with the full Unicode case mapping, the same in every
// locale (one character may become several: U+0130 becomes "i" and U+0307).
// Bytes that are not valid UTF-8, NUL included, are kept as they are. Never
// fails; any thread.
VANTREL_EXPORT std::string lowercased(std::string_view text);

}  // namespace vantrel::platform
