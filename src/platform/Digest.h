#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform {

// The MD5 digest (RFC 1321) of `bytes` as 32 lower-case hexadecimal digits,
// from the system library. Any thread.
std::string md5Hex(std::string_view bytes);

}  // namespace vantrel::platform
