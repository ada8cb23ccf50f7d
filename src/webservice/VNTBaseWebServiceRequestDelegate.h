#pragma once

#include <memory>

#include "platform/Error.h"
#include "webservice/VNTWebServiceResponseMessage.h"

namespace vantrel {

class VNTBaseWebServiceRequest;

// Receives exactly one of these per request, on the main thread.
class VNTBaseWebServiceRequestDelegate {
 public:
  virtual ~VNTBaseWebServiceRequestDelegate() = default;

  // The answer arrived and was JSON; `response` is null when it lacked
  // "success" or "result".
  virtual void connectionDidFinishLoadingWithResponse(
      const std::shared_ptr<VNTWebServiceResponse>& response, VNTBaseWebServiceRequest& sender) = 0;

  // The transfer failed, or the answer could not be used.
  virtual void connectionDidFailAfterRetryingWithError(const Error& error,
                                                       VNTBaseWebServiceRequest& sender) = 0;

  // The transfer of an available-editions request failed: answer with the
  // editions on the device.
  virtual void connectionDidFailAfterRetryingSendLocalEditionsWithError(
      const Error& error, VNTBaseWebServiceRequest& sender) = 0;
};

}  // namespace vantrel
