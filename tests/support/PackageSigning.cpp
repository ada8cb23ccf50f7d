/*
 * Makes digests and Ed25519 signatures through OpenSSL's EVP functions. Digests are returned as
 * raw bytes in a string, for hexOf to turn into text, while the public key and signatures leave as
 * Base64.
 */
#include "support/PackageSigning.h"

#include <fstream>
#include <memory>
#include <vector>

#include "platform/Base64.h"

namespace vantrel::testing {

std::string sha256Of(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string sha256OfFile(const std::filesystem::path& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  // The last, short read fails but still delivers bytes, which gcount catches. A file of 2.5 MiB
  // takes two full reads and one of 524288 bytes; the next gives 0 and ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned so that bytes above 127 do not become negative indexes: 0xaf gives 10 and
  // 15, so "af".
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

SigningKey::SigningKey() {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(context);
  // key_ is null here, so OpenSSL allocates the key; this object owns it until the destructor.
  EVP_PKEY_keygen(context, &key_);
  EVP_PKEY_CTX_free(context);
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

std::string SigningKey::publicKeyBase64() const {
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  // length goes in as the buffer's size and comes back as the bytes written.
  EVP_PKEY_get_raw_public_key(key_, raw, &length);
  return platform::base64Encode(std::string_view(reinterpret_cast<char*>(raw), length));
}

std::string SigningKey::signBase64(std::string_view message) const {
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The digest type is null because Ed25519 hashes the message itself; it also has to be signed in
  // one call, not in pieces.
  EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
  EVP_DigestSign(context, signature, &length,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(context);
  return platform::base64Encode(std::string_view(reinterpret_cast<char*>(signature), length));
}

}  // namespace vantrel::testing
