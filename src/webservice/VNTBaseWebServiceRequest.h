#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/UrlLoader.h"
#include "webservice/VNTBaseWebServiceRequestDelegate.h"

namespace vantrel {

inline constexpr const char* kWebServiceErrorDomain = "VantrelWebServiceErrorDomain";

// One form-encoded POST to the web service: the server's base URL,
// "/index.php/ws/" and the action. The common device and application
// parameters are read when the request is made; subclasses name the action
// and add their own parameters in start(). The answer, parsed from JSON, or
// the failure goes to the one delegate, exactly once. A running request
// keeps itself alive; the delegate is not owned. Main thread only.
class VANTREL_EXPORT VNTBaseWebServiceRequest
    : public std::enable_shared_from_this<VNTBaseWebServiceRequest> {
 public:
  VNTBaseWebServiceRequest();
  virtual ~VNTBaseWebServiceRequest();
  VNTBaseWebServiceRequest(const VNTBaseWebServiceRequest&) = delete;
  VNTBaseWebServiceRequest& operator=(const VNTBaseWebServiceRequest&) = delete;

  // Adds or replaces one parameter, strictly escaped (so it travels escaped
  // twice); an absent value removes the key.
  void addRequestBodyValue(const std::optional<std::string>& value, const std::string& key);

  // Sends the request. Without a chosen server, or to an address that is not
  // allowed, the delegate hears of the failure on a later turn.
  virtual void start();

  // The transfer's callbacks.
  virtual void connectionDidReceiveData(std::string_view chunk);
  virtual void connectionDidFailWithError(const Error& error);
  virtual void connectionDidFinishLoading();

  const std::optional<std::string>& data() const { return data_; }
  const std::map<std::string, std::string>& requestBody() const { return requestBody_; }
  const std::string& requestMethod() const { return requestMethod_; }
  const std::optional<std::string>& endpointURL() const { return endpointURL_; }
  std::shared_ptr<VNTBaseWebServiceRequestDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<VNTBaseWebServiceRequestDelegate> delegate) {
    delegate_ = std::move(delegate);
  }

  // The form body as it goes on the wire.
  std::string bodyText() const;

 protected:
  void setRequestMethod(std::string method) { requestMethod_ = std::move(method); }

  // Reads the received bytes and sends the finish callback with the response
  // built from them, or the failure callback when they are not a JSON object
  // (empty, not JSON, or another value). With `logAnswer`, each top-level
  // key and value goes to the log. A large answer is read off the main
  // thread, so the callback may come on a later turn; the request stays
  // alive until it has.
  void finishLoading(bool logAnswer);

  void failWith(const Error& error);
  void failWithLocalEditions(const Error& error);

 private:
  class Transfer;
  struct Outcome {
    bool parsed = false;
    // Null for an answer without "success" or "result".
    std::shared_ptr<VNTWebServiceResponse> response;
    Error error;
  };

  // The answer object in `data`, or nothing with the error to report. Any
  // thread.
  static std::optional<nlohmann::json> parseAnswer(const std::string* data, Error* error);

  std::optional<std::string> data_;
  // What the answer announced as its length, for data_ to hold it without
  // growing; 0 when it announced none.
  std::size_t announcedBytes_ = 0;
  std::map<std::string, std::string> requestBody_;
  std::weak_ptr<VNTBaseWebServiceRequestDelegate> delegate_;
  std::string requestMethod_;
  std::optional<std::string> endpointURL_;
  std::shared_ptr<platform::UrlTransfer> urlConnection_;
};

// The (shorter, longer) sides of the first window, as the server expects
// them whatever the device's orientation.
std::pair<double, double> portraitSize(double width, double height);

}  // namespace vantrel
