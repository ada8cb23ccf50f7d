#pragma once

#include <string>

namespace vantrel {

// The three servers of the web service, by schema. Their base URLs come from
// the package's Info.plist ("VantrelStagingServerURL",
// "VantrelReleaseServerURL", "VantrelLocalServerURL") and fall back to the
// defaults this build was made with.
struct ServerConfiguration {
  static std::string stagingServerURL();
  static std::string releaseServerURL();
  static std::string localServerURL();

  // Whether `url` may serve as a server base URL: an absolute http or https
  // origin (no path, query or credentials), plain http only on a loopback
  // host, since every request carries the user's token to it.
  static bool isAcceptableServerOrigin(const std::string& url, std::string* why);
};

}  // namespace vantrel
