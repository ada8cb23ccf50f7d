#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace vantrel::platform {

inline constexpr const char* kIntegrityErrorDomain = "VantrelIntegrityErrorDomain";
// The system's cryptography library could not be used.
inline constexpr long kIntegrityErrorUnavailable = 1;
// A key or a signature that is not an Ed25519 one.
inline constexpr long kIntegrityErrorMalformed = 2;

// A SHA-256 digest (FIPS 180-4), the raw 32 bytes.
using Sha256Digest = std::array<std::uint8_t, 32>;

// A running SHA-256 over bytes that arrive piece by piece. One thread at a
// time; it may be handed to another between calls.
class Sha256 {
 public:
  virtual ~Sha256() = default;

  // Adds the next bytes, in order.
  virtual void update(std::string_view bytes) = 0;

  // The digest of everything added so far. Adding more afterwards goes on
  // from the same point, as if the digest had not been asked for.
  virtual Sha256Digest digest() const = 0;
};

// Digests and signature checks from the system's libraries: what a
// downloaded package is checked with before it is unpacked, and the MD5 the
// bridge and the tracking records use.
class Integrity {
 public:
  virtual ~Integrity() = default;

  // The MD5 digest (RFC 1321) of `bytes` as 32 lower-case hexadecimal
  // digits. Never fails; any thread.
  virtual std::string md5Hex(std::string_view bytes) const = 0;

  // A new running SHA-256, or null (with kIntegrityErrorUnavailable in
  // `error`) when the library cannot be used. Any thread.
  virtual std::unique_ptr<Sha256> sha256(Error* error) const = 0;

  // Whether `signature` (64 bytes) is an Ed25519 signature (RFC 8032) of
  // `message` by the holder of `publicKey` (32 bytes). False for a bad
  // signature; false with kIntegrityErrorMalformed in `error` for a key or
  // signature of the wrong length or a key that is not a curve point, and
  // with kIntegrityErrorUnavailable when the library cannot be used. Any
  // thread.
  virtual bool verifyEd25519(std::string_view publicKey, std::string_view message,
                             std::string_view signature, Error* error) const = 0;
};

}  // namespace vantrel::platform
