#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform {

// Whether the app may load `url` over the network: an absolute https URL
// to any host, or an http URL whose host is loopback (127.0.0.0/8, ::1 or
// "localhost"), since plain http elsewhere could be read or altered on the
// way. Any other scheme, and anything that does not parse as a URL, is
// refused. On refusal, fills `why` (when not null) with a short reason for
// a log. Thread-safe.
//
// The URL loader applies the same check with the same parser it connects
// with, so the host checked is the host reached (on Linux: libcurl's URL
// parser, which is why this lives with the libcurl loader).
bool isAllowedURL(std::string_view url, std::string* why);

}  // namespace vantrel::platform
