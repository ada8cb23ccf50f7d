#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace vantrel::platform {

// The origin of an absolute http or https URL as "scheme://host[:port]":
// scheme and host in lower case, the port written only when it is not the
// scheme's default, user information dropped. Nothing for any other scheme
// and for text that is not a plain URL (no host, a bad port, a backslash,
// blank or non-ASCII character in the authority, a host with anything but
// letters, digits, '-', '.' and '_', or a bracketed address with anything
// but hex digits, ':' and '.'): a URL that could be read one
// way here and another way by the web view matches no origin. Pure: the
// web content process uses it too.
VANTREL_EXPORT std::optional<std::string> webOrigin(std::string_view url);

}  // namespace vantrel::platform
