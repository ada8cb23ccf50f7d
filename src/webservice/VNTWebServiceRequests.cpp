/*
 * Turns the base request into the service's concrete actions. Each start() names its action and
 * adds any parameters of its own first and calls the base start() last, because that call sends
 * what has been set by then. Two classes also change how a transfer ends: one finishes without
 * logging the answer, the other fails over to local editions.
 */
#include "webservice/VNTWebServiceRequests.h"

namespace vantrel {

void VNTValidateAuthenticationTokenWebServiceRequest::start() {
  setRequestMethod("validate_authentication_token");
  VNTBaseWebServiceRequest::start();
}

// Both branches yield an optional: "null" becomes a present but empty string, so start() keeps the
// key, while an absent mode stays absent and start() removes it.
VNTDownloadEditionWebServiceRequest::VNTDownloadEditionWebServiceRequest(
    EditionID editionID, std::optional<std::string> mode)
    : editionID_(editionID), mode_(mode && *mode == "null" ? std::string() : std::move(mode)) {}

void VNTDownloadEditionWebServiceRequest::start() {
  setRequestMethod("download_edition");
  addRequestBodyValue(std::to_string(editionID_), "edition_id");
  addRequestBodyValue(mode_, "mode");
  VNTBaseWebServiceRequest::start();
}

void VNTDownloadEditionWebServiceRequest::connectionDidFinishLoading() {
  // An answer that is not JSON fails like any other request, so that the
  // command answers instead of waiting for ever.
  finishLoading(false);
}

VNTLoginUserWebServiceRequest::VNTLoginUserWebServiceRequest(std::string email,
                                                             std::string password)
    : email_(std::move(email)), password_(std::move(password)) {}

void VNTLoginUserWebServiceRequest::start() {
  setRequestMethod("user_login");
  addRequestBodyValue(email_, "email");
  addRequestBodyValue(password_, "password");
  VNTBaseWebServiceRequest::start();
}

VNTStoreTrackingDataWebServiceRequest::VNTStoreTrackingDataWebServiceRequest(std::string dataString)
    : dataString_(std::move(dataString)) {}

void VNTStoreTrackingDataWebServiceRequest::start() {
  setRequestMethod("store_tracking_data");
  addRequestBodyValue(dataString_, "tracking_data");
  VNTBaseWebServiceRequest::start();
}

void VNTGetAvailableEditionsWebServiceRequest::start() {
  setRequestMethod("get_available_editions");
  VNTBaseWebServiceRequest::start();
}

// Only the delegate callback differs from an ordinary failure; the error is passed on unchanged.
void VNTGetAvailableEditionsWebServiceRequest::connectionDidFailWithError(const Error& error) {
  failWithLocalEditions(error);
}

}  // namespace vantrel
