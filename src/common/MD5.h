#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// The MD5 digest of the text's UTF-8 bytes up to its first NUL, as 32
// lower-case hexadecimal digits.
std::string MD5(std::string_view text);

}  // namespace vantrel
