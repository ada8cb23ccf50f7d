#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Ascii.h"
#include "platform/Error.h"

namespace vantrel::platform {

// Transfer failures keep the domain and codes of the original platform:
// callers and the web application compare them.
inline constexpr const char* kUrlErrorDomain = "NSURLErrorDomain";
inline constexpr long kUrlErrorUnknown = -1;
inline constexpr long kUrlErrorBadURL = -1000;
inline constexpr long kUrlErrorTimedOut = -1001;
inline constexpr long kUrlErrorUnsupportedURL = -1002;
inline constexpr long kUrlErrorCannotFindHost = -1003;
inline constexpr long kUrlErrorCannotConnectToHost = -1004;
inline constexpr long kUrlErrorNetworkConnectionLost = -1005;
inline constexpr long kUrlErrorNotConnectedToInternet = -1009;
inline constexpr long kUrlErrorBadServerResponse = -1011;
inline constexpr long kUrlErrorHTTPTooManyRedirects = -1007;
inline constexpr long kUrlErrorDataLengthExceedsMaximum = -1103;
inline constexpr long kUrlErrorSecureConnectionRequired = -1022;
inline constexpr long kUrlErrorSecureConnectionFailed = -1200;
inline constexpr long kUrlErrorServerCertificateUntrusted = -1202;

// One HTTP exchange. The headers are sent exactly as given, in this order;
// the loader adds only what the protocol needs (Host, Content-Length).
struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The transfer fails with kUrlErrorTimedOut when connecting takes longer
  // than this, or when nothing at all moves for this long once connected.
  // Zero means no idle limit (connecting keeps the system's own bound).
  std::chrono::seconds idleTimeout{120};
};

// The head of the final response.
struct HttpResponse {
  long statusCode = 0;
  // The body length the response announced (Content-Length), or -1 when it
  // announced none (a chunked or close-delimited body).
  std::int64_t expectedContentLength = -1;
  // For a 3xx answer with a Location, the absolute URL it points to; empty
  // otherwise. The loader never follows it: whoever started the transfer
  // decides, and a new transfer applies the URL rule to the new address.
  std::string redirectURL;
  // The final response's header fields, in the order received, names as
  // sent, values without surrounding white space. A field repeated stays
  // repeated.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first field named `name` (letters' case aside); null
  // when there is none.
  const std::string* header(std::string_view name) const {
    for (const auto& [field, value] : headers)
      if (ascii::equalsIgnoringCase(field, name)) return &value;
    return nullptr;
  }
};

// What a transfer reports. All callbacks run on the main thread, each on a
// main-loop turn after the one that started the transfer, in this order:
// didReceiveResponse at most once, didReceiveData any number of times, then
// exactly one of didFinishLoading and didFailWithError. A callback may start
// other transfers, cancel any transfer (its own included) and destroy the
// loader; it must not throw.
class UrlTransferDelegate {
 public:
  virtual ~UrlTransferDelegate() = default;

  // The status line of the final response has arrived with its headers.
  // Any status, 4xx and 5xx included, is a normal response.
  virtual void didReceiveResponse(const HttpResponse& response) { (void)response; }

  // The next piece of the response body, in order, as the network
  // delivered it. Never empty.
  virtual void didReceiveData(std::string_view chunk) = 0;

  // The whole response body has been delivered.
  virtual void didFinishLoading() = 0;

  // The transfer ended without a complete response: refused before any
  // network use, or failed while connecting, sending or receiving. The
  // error is in kUrlErrorDomain.
  virtual void didFailWithError(const Error& error) = 0;
};

// A running transfer, as seen by the one who started it.
class UrlTransfer {
 public:
  virtual ~UrlTransfer() = default;

  // Stops the transfer: no callback of its delegate runs after this call
  // returns, and the loader drops the delegate at once. Does nothing once
  // the transfer has ended. Main thread only.
  virtual void cancel() = 0;
};

// The platform's asynchronous HTTP client.
class UrlLoader {
 public:
  virtual ~UrlLoader() = default;

  // Starts `request` and answers a handle to cancel it; never calls the
  // delegate before returning. The loader keeps `delegate` alive until the
  // final callback has returned (or the transfer is cancelled), then drops
  // it: the caller need not hold it. A URL that isAllowed refuses, or a
  // request that cannot be sent, fails through didFailWithError on a later
  // turn without any network use. `delegate` must not be null. Main
  // thread only.
  virtual std::shared_ptr<UrlTransfer> start(const HttpRequest& request,
                                             std::shared_ptr<UrlTransferDelegate> delegate) = 0;

  // Transfers started whose final callback has not begun and that have not
  // been cancelled. Main thread only.
  virtual std::size_t activeTransferCount() const = 0;

  // Whether the app may load `url` over the network: an absolute https URL
  // to any host, or an http URL whose host is loopback (127.0.0.0/8, ::1 or
  // "localhost"), since plain http elsewhere could be read or altered on
  // the way. Any other scheme, and anything that does not parse as a URL,
  // is refused. On refusal, fills `why` (when not null) with a short reason
  // for a log. The loader checks every request the same way, with the same
  // parser it connects with, so the host checked is the host reached.
  // Any thread.
  virtual bool isAllowed(std::string_view url, std::string* why) const = 0;
};

}  // namespace vantrel::platform
