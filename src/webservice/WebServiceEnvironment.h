#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vantrel {

// What a web service request needs from the layers that choose the server
// and hold the sign-in: the server's base URL and the token requests carry.
// The bridge fills it in when it starts; until then (and for a part left
// empty) requests go without: no server chosen, no token. Device and
// package facts come from the platform directly. Main thread only.
class WebServiceEnvironment {
 public:
  using Source = std::function<std::optional<std::string>()>;

  static std::shared_ptr<WebServiceEnvironment> sharedEnvironment();
  static std::shared_ptr<WebServiceEnvironment> makeShared() {
    return std::make_shared<WebServiceEnvironment>();
  }

  // Read anew for every request.
  std::optional<std::string> serverBaseURL() const {
    return serverBaseURL_ ? serverBaseURL_() : std::nullopt;
  }
  std::optional<std::string> authenticationToken() const {
    return authenticationToken_ ? authenticationToken_() : std::nullopt;
  }

  void setServerBaseURLSource(Source source) { serverBaseURL_ = std::move(source); }
  void setAuthenticationTokenSource(Source source) { authenticationToken_ = std::move(source); }

 private:
  Source serverBaseURL_;
  Source authenticationToken_;
};

}  // namespace vantrel
