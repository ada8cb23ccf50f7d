/*
 * Manages two copies of the sign-in token that can differ: token_ in memory and an entry in the
 * secret store. The shared manager fills token_ from the user details preference, and a successful
 * sign-in then overwrites both copies. Requests ask returnPortalAuthToken, which looks at the
 * current app's storage entry first and falls back to token_. The stored copy is what
 * storedAuthenticationToken hands out, and it is the only one that deleteAuthenticationToken
 * removes.
 */
#include "commands/VNTAuthenticationManager.h"

#include "common/AppPreferences.h"
#include "platform/Context.h"
#include "platform/JsonText.h"
#include "platform/MainThread.h"
#include "webservice/URLEncoding.h"

namespace vantrel {

using nlohmann::json;

namespace {

constexpr const char* kTokenSecret = "AUTH_TOKEN";
constexpr const char* kTokenPreference = "AUTH_TOKEN";

// Missing text and text that does not parse give the same empty result, so callers need just one
// check.
std::optional<json> parseJSON(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return platform::parseJsonText(*text);
}

// The string at `first` then `second` of an object, if there is one.
std::optional<std::string> nestedString(const json& object, const char* first, const char* second) {
  if (!object.is_object()) return std::nullopt;
  const auto outer = object.find(first);
  if (outer == object.end() || !outer->is_object()) return std::nullopt;
  const auto inner = outer->find(second);
  if (inner == outer->end() || !inner->is_string()) return std::nullopt;
  return inner->get<std::string>();
}

}  // namespace

std::shared_ptr<VNTAuthenticationManager> VNTAuthenticationManager::sharedAuthenticationManager() {
  return Context::current().shared<VNTAuthenticationManager>();
}

// Missing or malformed details leave token_ empty. The secret store is not consulted here, so a
// token saved by an earlier sign-in does not reach token_ this way.
std::shared_ptr<VNTAuthenticationManager> VNTAuthenticationManager::makeShared() {
  auto manager = std::make_shared<VNTAuthenticationManager>();
  if (const auto details = parseJSON(preferences().string(kUserDetailsPreference)))
    manager->token_ = nestedString(*details, "legacy", "auth_token");
  return manager;
}

std::optional<std::string> VNTAuthenticationManager::returnPortalAuthToken() {
  VANTREL_CHECK_ON_MAIN_THREAD();
  const auto appID = currentAppRecordAppID();
  const auto entry =
      preferences().value(kAppStoragePreferencePrefix + formatValue(appID ? &*appID : nullptr));

  // A lambda, so that the shared manager is looked up only when one of the fallbacks below is
  // taken.
  const auto managerToken = [] { return sharedAuthenticationManager()->userAuthenticationToken(); };
  if (!entry || (entry->is_string() && entry->get_ref<const std::string&>().empty()))
    return managerToken();
  // The storage plug-in keeps JSON text; a value stored as an object is
  // read the same way.
  const auto data = entry->is_string() ? parseJSON(entry->get<std::string>()) : entry;
  // The presence of the key decides. Once "vn_enforce_user_data" is there, even as null or without
  // a token inside, the manager's token is no longer considered and the answer may be empty.
  if (!data || !data->is_object() || !data->contains("vn_enforce_user_data")) return managerToken();
  const json& enforced = data->at("vn_enforce_user_data");
  return nestedString(enforced, "legacy", "auth_token");
}

std::optional<std::string> VNTAuthenticationManager::storedAuthenticationToken() {
  return secrets().secret(kTokenSecret);
}

// The order protects the token: it is written to the private store before the preference is
// removed, so a failure at either step leaves at least one copy. With no such preference nothing
// happens, which makes repeated runs harmless.
void VNTAuthenticationManager::migrateTokenFromPreferences() {
  const auto stale = preferences().value(kTokenPreference);
  if (!stale) return;
  Error error;
  // Web content can write this preference through the storage plug-in, so it
  // only ever fills an empty private store; it never replaces a real token.
  const bool storeHasToken = secrets().secret(kTokenSecret).has_value();
  // A preference that is not a string is not copied, but still goes on to the removal below.
  if (stale->is_string() && !storeHasToken) {
    if (!secrets().setSecret(kTokenSecret, stale->get<std::string>(), &error)) {
      logf("Could not move the stored sign-in token to the private store: %s",
           error.description.c_str());
      return;  // kept where it is, so that the user stays signed in
    }
  }
  if (!preferences().removeValue(kTokenPreference, &error) || !preferences().synchronize(&error)) {
    // The private store has it; the next launch tries the removal again.
    logf("Could not remove the stored sign-in token from the preferences: %s",
         error.description.c_str());
    return;
  }
  logf(storeHasToken ? "Removed a stored sign-in token from the preferences; the private store "
                       "already holds one."
                     : "Moved the stored sign-in token out of the preferences.");
}

bool VNTAuthenticationManager::processAuthenticationResponseResult(const json& result,
                                                                   Error* error) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  // For a result that is not an object, end() merely fills the variable; the test below stops at
  // is_object() before it looks at the iterator.
  const auto token = result.is_object() ? result.find("user_authentication_token") : result.end();
  if (!result.is_object() || token == result.end() || !token->is_string()) {
    // The three escaped bytes are the UTF-8 form of the right single quotation mark. The last
    // escape ends before "t", which is not a hexadecimal digit.
    setError(error, {kAuthManagerErrorDomain, 1,
                     "The operation couldn\xe2\x80\x99t be completed. (VNTAuthManagerErrorDomain "
                     "error 1.)"});
    return false;
  }
  // Memory is updated first and a failed store is only logged, so the sign-in still counts as
  // successful for the running process. Code that reads the stored token then does not see the new
  // one.
  token_ = token->get<std::string>();
  Error failure;
  if (!secrets().setSecret(kTokenSecret, *token_, &failure))
    logf("Could not store the sign-in token: %s", failure.description.c_str());
  return true;
}

// Looks for the entry first, so signing out with nothing stored attempts no removal and logs no
// failure.
void VNTAuthenticationManager::deleteAuthenticationToken() {
  VANTREL_CHECK_ON_MAIN_THREAD();
  if (!secrets().secret(kTokenSecret)) return;
  Error error;
  if (!secrets().removeSecret(kTokenSecret, &error))
    logf("Could not remove the sign-in token: %s", error.description.c_str());
}

}  // namespace vantrel
