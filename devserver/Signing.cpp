/*
 * Hashes files, turns raw bytes into text and makes Ed25519 signatures through OpenSSL. A
 * SigningKey comes only from loadOrCreate, which reads a PEM file or writes a new one; its copies
 * share one Key, which frees the OpenSSL key with the last of them. Digests, public keys and
 * signatures are raw bytes until base64 or hex encodes them.
 */
#include "Signing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

namespace vantrel::devserver {

namespace fs = std::filesystem;

// Sole owner of the EVP_PKEY; copying is deleted because two owners would free it twice.
struct SigningKey::Key {
  explicit Key(EVP_PKEY* key) : key(key) {}
  ~Key() { EVP_PKEY_free(key); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  EVP_PKEY* key;
};

std::optional<std::string> fileSha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(1024 * 1024);
  // The last read usually comes up short and sets both eof and fail, so gcount decides what is
  // hashed: a 1.5 MiB file gives 1 MiB, then 0.5 MiB, then the loop ends.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(context.get(), buffer.data(), in.gcount());
  }
  // Leaving the loop without eof means a read error, and a digest of part of the file must not be
  // returned.
  if (!in.eof()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string base64(std::string_view bytes) {
  // Four characters for every started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 32 bytes need 4 * 11 + 1 = 45. The resize below drops the NUL, leaving 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from giving a negative index; 0xAF becomes "af".
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<SigningKey> SigningKey::loadOrCreate(const fs::path& file, bool* created,
                                                   std::string* error) {
  *created = false;
  if (FILE* in = std::fopen(file.c_str(), "rb")) {
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (!key || EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
      EVP_PKEY_free(key);
      *error = file.string() + ": holds no Ed25519 private key (PEM)";
      return std::nullopt;
    }
    return SigningKey(std::make_shared<Key>(key));
  }
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool made =
      context && EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &key) == 1;
  EVP_PKEY_CTX_free(context);
  if (!made) {
    *error = "cannot make an Ed25519 key";
    return std::nullopt;
  }
  // Owned from here on, so each return below frees the key.
  auto held = std::make_shared<Key>(key);
  // Created for this user alone, and never over an existing file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  FILE* out = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!out) {
    // Only a successful fdopen takes over the descriptor.
    if (fd >= 0) ::close(fd);
    *error = file.string() + ": cannot be created";
    return std::nullopt;
  }
  const bool written = PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose flushes the buffer and can be the first to report a full disk, so it runs whatever the
  // write returned. A partial file is removed, or the next start would find it and reject it.
  if (std::fclose(out) != 0 || !written) {
    std::error_code ignored;
    fs::remove(file, ignored);
    *error = file.string() + ": cannot be written";
    return std::nullopt;
  }
  *created = true;
  return SigningKey(std::move(held));
}

std::string SigningKey::publicKeyBase64() const {
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_->key, raw, &length) != 1) return {};
  return base64(std::string_view(reinterpret_cast<char*>(raw), length));
}

std::string SigningKey::signBase64(std::string_view message) const {
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing and takes the message in one
  // call.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_->key) != 1 ||
      EVP_DigestSign(context.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return {};
  return base64(std::string_view(reinterpret_cast<char*>(signature), length));
}

}  // namespace vantrel::devserver
