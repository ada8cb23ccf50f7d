#pragma once

#include <optional>
#include <string>

#include "platform/Export.h"

namespace vantrel {

// The three servers of the web service, by schema. Their base URLs come from
// the package's Info.plist ("VantrelStagingServerURL",
// "VantrelReleaseServerURL", "VantrelLocalServerURL") and fall back to the
// defaults this build was made with.
struct VANTREL_EXPORT ServerConfiguration {
  static std::string stagingServerURL();
  static std::string releaseServerURL();
  static std::string localServerURL();

  // `url` as a server base URL (without a trailing slash), or nothing when
  // it may not serve as one: it must be an absolute http or https origin (no
  // path, query or credentials), plain http only on a loopback host, since
  // every request carries the user's token to it. `why` receives the reason.
  static std::optional<std::string> serverOrigin(const std::string& url, std::string* why);
};

}  // namespace vantrel
