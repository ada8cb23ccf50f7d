#pragma once

#include <optional>
#include <string>

#include "editions/VNTFileManagement.h"
#include "platform/Export.h"
#include "webservice/VNTBaseWebServiceRequest.h"

namespace vantrel {

// The five actions of the web service.

class VANTREL_EXPORT VNTValidateAuthenticationTokenWebServiceRequest final
    : public VNTBaseWebServiceRequest {
 public:
  void start() override;
};

class VANTREL_EXPORT VNTDownloadEditionWebServiceRequest final : public VNTBaseWebServiceRequest {
 public:
  // A mode of "null" is sent empty; no mode is not sent at all.
  VNTDownloadEditionWebServiceRequest(EditionID editionID, std::optional<std::string> mode);
  void start() override;
  // Reports the answer without logging it.
  void connectionDidFinishLoading() override;

  EditionID editionID() const { return editionID_; }
  const std::optional<std::string>& mode() const { return mode_; }

 private:
  EditionID editionID_;
  std::optional<std::string> mode_;
};

class VANTREL_EXPORT VNTLoginUserWebServiceRequest final : public VNTBaseWebServiceRequest {
 public:
  VNTLoginUserWebServiceRequest(std::string email, std::string password);
  void start() override;

  const std::string& email() const { return email_; }

 private:
  std::string email_;
  std::string password_;
};

class VANTREL_EXPORT VNTStoreTrackingDataWebServiceRequest final : public VNTBaseWebServiceRequest {
 public:
  explicit VNTStoreTrackingDataWebServiceRequest(std::string dataString);
  void start() override;

  const std::string& dataString() const { return dataString_; }

 private:
  std::string dataString_;
};

class VANTREL_EXPORT VNTGetAvailableEditionsWebServiceRequest final
    : public VNTBaseWebServiceRequest {
 public:
  void start() override;
  // A failed transfer is answered with the editions on the device.
  void connectionDidFailWithError(const Error& error) override;
};

}  // namespace vantrel
