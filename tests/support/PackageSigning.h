#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::testing {

// What a package server vouches for a package with, made with OpenSSL
// directly: independent of the shell's own digest and signature checks.

// The SHA-256 of `bytes`, raw (32 bytes).
std::string sha256Of(std::string_view bytes);
// The SHA-256 of the file's content, raw, read in pieces.
std::string sha256OfFile(const std::filesystem::path& file);
// `bytes` as lower-case hexadecimal digits.
std::string hexOf(std::string_view bytes);

// A fresh Ed25519 key pair.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The raw 32-byte public key, in Base64.
  std::string publicKeyBase64() const;
  // The signature of `message`, in Base64.
  std::string signBase64(std::string_view message) const;

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace vantrel::testing
