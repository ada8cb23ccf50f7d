#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::devserver {

// The SHA-256 of a file's bytes (raw, 32 bytes), read in pieces; nothing
// when it cannot be read.
std::optional<std::string> fileSha256(const std::filesystem::path& file);

// Standard padded Base64 of `bytes`.
std::string base64(std::string_view bytes);

// Lower-case hexadecimal of `bytes`.
std::string hex(std::string_view bytes);

// The Ed25519 key the service signs its packages with: the signature of a
// package is over the raw 32 bytes of its SHA-256, and travels in the
// download-edition answer as "signature".
class SigningKey {
 public:
  // The key in `file` (PEM, PKCS #8), or a new one written there (readable
  // by this user alone) when the file does not exist; `created` says which.
  // Nothing, with the reason in `error`, when the file cannot be read or
  // written or holds no Ed25519 key.
  static std::optional<SigningKey> loadOrCreate(const std::filesystem::path& file, bool* created,
                                                std::string* error);

  // The public key, Base64 of its 32 bytes: the value of the app's
  // VantrelEditionPublicKey.
  std::string publicKeyBase64() const;
  // Base64 of the 64-byte signature of `message`; empty on failure.
  std::string signBase64(std::string_view message) const;

 private:
  struct Key;
  explicit SigningKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}
  std::shared_ptr<Key> key_;
};

}  // namespace vantrel::devserver
