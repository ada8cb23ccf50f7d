#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Export.h"

namespace vantrel {

inline constexpr const char* kAuthManagerErrorDomain = "VNTAuthManagerErrorDomain";

// Keeps the user's authentication token: in memory for the running process,
// and in the platform's private secret store ("AUTH_TOKEN") once a sign-in
// has succeeded. The token never goes into the preferences, which the web
// application can read. Main thread only.
class VANTREL_EXPORT VNTAuthenticationManager {
 public:
  static std::shared_ptr<VNTAuthenticationManager> sharedAuthenticationManager();
  // Starts from the token in the packaged user details ("vn_user_details":
  // "legacy" then "auth_token").
  static std::shared_ptr<VNTAuthenticationManager> makeShared();

  // The token that requests carry: the current app's enforced user data when
  // its storage entry has some, else the manager's token.
  static std::optional<std::string> returnPortalAuthToken();

  // The token stored by the last successful sign-in, if any.
  static std::optional<std::string> storedAuthenticationToken();

  // Moves an "AUTH_TOKEN" preference left by an earlier installation into
  // the private store when that holds no token yet, and removes the
  // preference either way. Run once at launch.
  static void migrateTokenFromPreferences();

  // Takes "user_authentication_token" from a sign-in answer's result: keeps
  // and stores it and answers true; without one answers false with
  // (kAuthManagerErrorDomain, 1).
  bool processAuthenticationResponseResult(const nlohmann::json& result, Error* error);

  // Removes the stored token; the in-memory token stays.
  void deleteAuthenticationToken();

  const std::optional<std::string>& userAuthenticationToken() const { return token_; }
  void setUserAuthenticationToken(std::optional<std::string> token) { token_ = std::move(token); }

 private:
  std::optional<std::string> token_;
};

}  // namespace vantrel
