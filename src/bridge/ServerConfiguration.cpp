/*
 * Supplies the base URL of each of the three servers and decides which URLs may be one. A getter
 * passes its package key and built-in default to configured(), which runs a packaged value through
 * serverOrigin() and falls back when it is absent or refused. The same serverOrigin() checks the
 * URL that a page passes to setApplicationSchema, so both sources obey one rule.
 */
#include "bridge/ServerConfiguration.h"

#include <regex>

#include "platform/Context.h"

#ifndef VANTREL_DEFAULT_STAGING_SERVER_URL
#define VANTREL_DEFAULT_STAGING_SERVER_URL "https://staging.vantrel.example"
#endif
#ifndef VANTREL_DEFAULT_RELEASE_SERVER_URL
#define VANTREL_DEFAULT_RELEASE_SERVER_URL "https://api.vantrel.example"
#endif
#ifndef VANTREL_DEFAULT_LOCAL_SERVER_URL
#define VANTREL_DEFAULT_LOCAL_SERVER_URL "https://local.vantrel.example"
#endif

namespace vantrel {

namespace {

// A missing key falls back silently, a refused one with a log line. The fallback is returned as it
// stands, without passing through serverOrigin().
std::string configured(const char* key, const char* fallback) {
  const auto value = bundle().infoString(key);
  if (!value) return fallback;
  if (auto origin = ServerConfiguration::serverOrigin(*value, nullptr)) return *origin;
  logWarningf("Ignoring the package's %s: not an acceptable server origin.", key);
  return fallback;
}

bool isLoopbackHost(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]") return true;
  static const std::regex loopback4("127\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}");
  return std::regex_match(host, loopback4);
}

}  // namespace

std::string ServerConfiguration::stagingServerURL() {
  return configured("VantrelStagingServerURL", VANTREL_DEFAULT_STAGING_SERVER_URL);
}

std::string ServerConfiguration::releaseServerURL() {
  return configured("VantrelReleaseServerURL", VANTREL_DEFAULT_RELEASE_SERVER_URL);
}

std::string ServerConfiguration::localServerURL() {
  return configured("VantrelLocalServerURL", VANTREL_DEFAULT_LOCAL_SERVER_URL);
}

std::optional<std::string> ServerConfiguration::serverOrigin(const std::string& url,
                                                             std::string* why) {
  const auto reject = [&](const char* reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // scheme://host[:port] with a DNS name, an IPv4 address or a bracketed
  // IPv6 address, and at most a trailing slash.
  static const std::regex origin("(https?)://([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]{1,5})?/?",
                                 std::regex::icase);
  std::smatch match;
  if (!std::regex_match(url, match, origin))
    return reject("The server URL must be an http or https origin such as https://example.com.");
  std::string scheme = match[1];
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http" && !isLoopbackHost(match[2]))
    return reject("Plain http is allowed only for a server on this machine; use https.");
  std::string base = url;
  if (base.back() == '/') base.pop_back();
  return base;
}

}  // namespace vantrel
