#pragma once

#include <memory>

#include "commands/VNTBaseAsyncWIPCommand.h"
#include "webservice/VNTWebServiceRequests.h"

namespace vantrel {

// Signs a user in with the call's e-mail address and password.
class VNTLoginUserAsyncWIPCommand final : public VNTBaseAsyncWIPCommand {
 public:
  using VNTBaseAsyncWIPCommand::VNTBaseAsyncWIPCommand;
  void start() override;
  void connectionDidFinishLoadingWithResponse(
      const std::shared_ptr<VNTWebServiceResponse>& response,
      VNTBaseWebServiceRequest& sender) override;
};

// Asks the server whether the stored sign-in is still valid.
class VNTValidateAuthenticationTokenAsyncWIPCommand final : public VNTBaseAsyncWIPCommand {
 public:
  using VNTBaseAsyncWIPCommand::VNTBaseAsyncWIPCommand;
  void start() override;
  void connectionDidFinishLoadingWithResponse(
      const std::shared_ptr<VNTWebServiceResponse>& response,
      VNTBaseWebServiceRequest& sender) override;

  const std::shared_ptr<VNTValidateAuthenticationTokenWebServiceRequest>&
  validateAuthenticationTokenRequest() const {
    return validateAuthenticationTokenRequest_;
  }

 private:
  std::shared_ptr<VNTValidateAuthenticationTokenWebServiceRequest>
      validateAuthenticationTokenRequest_;
};

// Signs the user out once the server confirms the token: the user's and the
// global persisted data go, then the stored token.
class VNTLogoutUserAsyncWIPCommand final : public VNTBaseAsyncWIPCommand {
 public:
  using VNTBaseAsyncWIPCommand::VNTBaseAsyncWIPCommand;
  void start() override;
  void connectionDidFinishLoadingWithResponse(
      const std::shared_ptr<VNTWebServiceResponse>& response,
      VNTBaseWebServiceRequest& sender) override;
};

}  // namespace vantrel
