#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/Activity.h"
#include "platform/UrlLoader.h"

namespace vantrel::platform {

// HTTP and HTTPS transfers with libcurl's multi interface, driven by the
// GLib main context that is thread-default on the thread that makes the
// loader (the main thread): sockets and curl's timer are sources of that
// context, so no thread is spent per transfer.
//
// Policy, the same for every transfer:
// - Only URLs that isAllowed accepts; the loader connects with the very
//   URL object it checked.
// - Redirects are not followed: a 3xx is a normal response whose status
//   and body reach the delegate. Following one would need the policy check
//   again on every hop for no caller that wants it.
// - Server certificates and host names are verified against the system's
//   trust store.
// - Loopback hosts are reached directly, never through a proxy from the
//   environment (a proxy cannot reach this machine's loopback); other
//   hosts follow libcurl's proxy variables (https_proxy, no_proxy).
// - The idle time-out bounds connecting, and any stretch with no byte
//   arriving or leaving.
//
// Destroying the loader cancels its running transfers without callbacks.
class CurlUrlLoader final : public UrlLoader {
 public:
  // Each transfer counts in `activity` from its start until its final
  // callback has begun or it is cancelled. Main thread only.
  explicit CurlUrlLoader(ActivityCounter activity = {});
  ~CurlUrlLoader() override;
  CurlUrlLoader(const CurlUrlLoader&) = delete;
  CurlUrlLoader& operator=(const CurlUrlLoader&) = delete;

  std::shared_ptr<UrlTransfer> start(const HttpRequest& request,
                                     std::shared_ptr<UrlTransferDelegate> delegate) override;
  std::size_t activeTransferCount() const override;
  bool isAllowed(std::string_view url, std::string* why) const override;

  struct Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

// The error reported for a transfer that libcurl ended with `curlCode` (a
// CURLcode other than CURLE_OK), with `osErrno` the system error it saw
// (0 when none) and `host` the host of the URL.
Error urlErrorForCurlResult(int curlCode, long osErrno, const std::string& host);

}  // namespace vantrel::platform
