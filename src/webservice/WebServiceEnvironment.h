#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vantrel {

// What a web service request needs from the layers that choose the server
// and hold the sign-in: the server's base URL and the token requests carry.
// The process's context is made with both sources wired in; a context
// made without them (and a part left empty) sends requests without: no
// server chosen, no token. Device and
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
