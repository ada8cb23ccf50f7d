#pragma once

#include <string>
#include <string_view>

#include "platform/Export.h"

namespace vantrel {

// The MD5 digest of the text's UTF-8 bytes up to its first NUL, as 32
// lower-case hexadecimal digits, from the current context's platform. Any
// thread.
VANTREL_EXPORT std::string MD5(std::string_view text);

}  // namespace vantrel
