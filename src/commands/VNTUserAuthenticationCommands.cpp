/*
 * Implements sign-in, token validation and sign-out as one server request each. start() creates
 * the request and registers the command as its delegate through a weak pointer; the finish
 * callback then turns the response into the answer. A non-zero response code means failure, and
 * connection failures are answered by the base class. Login hands the result to the shared
 * authentication manager, while logout reuses the validation request and clears local data only
 * after it succeeds.
 */
#include "commands/VNTUserAuthenticationCommands.h"

#include "commands/PersistedDataKeys.h"
#include "commands/VNTAuthenticationManager.h"
#include "common/PluginEnvelopes.h"
#include "platform/LogRedaction.h"

namespace vantrel {

using nlohmann::json;

namespace {

// A missing response counts as code 0, which callers treat as success, so they must still allow
// for a null response after this check.
std::int64_t codeOf(const std::shared_ptr<VNTWebServiceResponse>& response) {
  return response ? response->message().code() : 0;
}

json failureMessage(std::int64_t code) {
  return json{{"message", VNTWebServiceResponseMessage::descriptionForCode(code)}};
}

}  // namespace

void VNTLoginUserAsyncWIPCommand::start() {
  // Each argument is checked for presence before its type, since a missing one arrives as a null
  // pointer.
  const json* email = command().argument(0);
  const json* password = command().argument(1);
  if (!email || !email->is_string() || !password || !password->is_string()) {
    completeWithResult(pluginFailureResultWithMessageDictionary(
        json{{"message", "loginUser needs an e-mail address and a password (two strings)."}}));
    return;
  }
  auto request = std::make_shared<VNTLoginUserWebServiceRequest>(email->get<std::string>(),
                                                                 password->get<std::string>());
  request->setDelegate(weak_from_this());
  request->start();
}

void VNTLoginUserAsyncWIPCommand::connectionDidFinishLoadingWithResponse(
    const std::shared_ptr<VNTWebServiceResponse>& response, VNTBaseWebServiceRequest&) {
  // Without a response this is JSON null, which the manager rejects as not being an object, so the
  // call ends in a failure answer.
  const json result = response ? response->resultDictionary() : json(nullptr);
  // The replace handler substitutes invalid UTF-8 in the server's text; the default handler would
  // throw from dump().
  logDebugf("%s",
            redactedForLog(result).dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  if (const auto code = codeOf(response); code != 0)
    return completeWithResult(pluginFailureResultWithMessageDictionary(failureMessage(code)));
  Error error;
  if (VNTAuthenticationManager::sharedAuthenticationManager()->processAuthenticationResponseResult(
          result, &error)) {
    completeWithResult(pluginSuccessResultWithMessageDictionary(json{{"user_info", result}}));
  } else {
    completeWithResult(
        pluginFailureResultWithMessageDictionary(json{{"message", error.description}}));
  }
}

void VNTValidateAuthenticationTokenAsyncWIPCommand::start() {
  // Tests the in-memory token, not the one in the secret store.
  if (!VNTAuthenticationManager::sharedAuthenticationManager()->userAuthenticationToken()) {
    completeWithResult(pluginFailureResultWithMessageDictionary(
        json{{"message", "No stored auth token to validate"}}));
    return;
  }
  // Kept in a member so that the accessor can hand out the request while it is running.
  validateAuthenticationTokenRequest_ =
      std::make_shared<VNTValidateAuthenticationTokenWebServiceRequest>();
  validateAuthenticationTokenRequest_->setDelegate(weak_from_this());
  validateAuthenticationTokenRequest_->start();
}

void VNTValidateAuthenticationTokenAsyncWIPCommand::connectionDidFinishLoadingWithResponse(
    const std::shared_ptr<VNTWebServiceResponse>& response, VNTBaseWebServiceRequest&) {
  // Released before any answer goes out, so the accessor is already null when the caller hears
  // back.
  validateAuthenticationTokenRequest_.reset();
  if (const auto code = codeOf(response); code != 0)
    return completeWithResult(pluginFailureResultWithMessageDictionary(failureMessage(code)));
  // An answer without a result still confirms the token: the web
  // application gets an empty user record rather than nothing.
  const json userInfo = response ? response->resultDictionary() : json::object();
  completeWithResult(pluginSuccessResultWithMessageDictionary(json{{"user_info", userInfo}}));
}

// Makes no local check for a token: the server's verdict alone decides whether the clean-up runs.
void VNTLogoutUserAsyncWIPCommand::start() {
  auto request = std::make_shared<VNTValidateAuthenticationTokenWebServiceRequest>();
  request->setDelegate(weak_from_this());
  request->start();
}

void VNTLogoutUserAsyncWIPCommand::connectionDidFinishLoadingWithResponse(
    const std::shared_ptr<VNTWebServiceResponse>& response, VNTBaseWebServiceRequest&) {
  // A refusal leaves all local data and the stored token in place. The response can be
  // dereferenced here because codeOf gives 0 for a null one.
  if (const auto code = codeOf(response); code != 0) {
    const json& result = response->resultDictionary();
    return completeWithResult(pluginFailureResultWithMessageDictionary(
        result.is_object() ? result : failureMessage(code)));
  }
  // Without a stored token there is no user hash to look for: only the
  // global entries go.
  const auto hash = PersistedDataKeys::storedTokenHash();
  // Keys are collected first and removed in one call. The match is on containment, so the user's
  // entries go for every application id: "D|7|draft" and "VantrelGlobal|theme" are removed,
  // "vn_current_app_id" stays.
  std::vector<std::string> doomed;
  for (const auto& key : preferences().allKeys())
    if (key.find(PersistedDataKeys::kGlobalPrefix) != std::string::npos ||
        (hash && key.find(*hash) != std::string::npos))
      doomed.push_back(key);
  Error error;
  // A failure here is only logged; the sign-out goes on and still reports success.
  if (!preferences().removeValues(doomed, &error) || !preferences().synchronize(&error))
    logf("Could not remove the signed-out user's data: %s", error.description.c_str());
  // Must follow the collection above, because the user's hash is derived from the stored token and
  // cannot be computed once that is gone.
  VNTAuthenticationManager::sharedAuthenticationManager()->deleteAuthenticationToken();
  completeWithResult(pluginSuccessResultWithMessageDictionary());
}

}  // namespace vantrel
