#pragma once

#include "platform/Integrity.h"

namespace vantrel::platform {

// OpenSSL's EVP: SHA-256 (with the processor's SHA instructions where it
// has them) and Ed25519. libcrypto is bound on first use, not at launch: a
// launch that downloads nothing does not pay for loading it, and one that
// downloads finds it already in the process (the network module's TLS
// brought it). MD5 is GLib's, which every launch has loaded anyway: the
// bridge's MD5 command costs no crypto library.
class OpenSslIntegrity final : public Integrity {
 public:
  std::string md5Hex(std::string_view bytes) const override;
  std::unique_ptr<Sha256> sha256(Error* error) const override;
  bool verifyEd25519(std::string_view publicKey, std::string_view message,
                     std::string_view signature, Error* error) const override;
};

}  // namespace vantrel::platform
