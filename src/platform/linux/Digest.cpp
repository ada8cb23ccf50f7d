/*
 * Computes an MD5 digest through OpenSSL's EVP interface and spells it as lower-case hexadecimal,
 * answering an empty string when a digest step fails.
 */
#include "platform/Digest.h"

#include <openssl/evp.h>

#include <memory>

namespace vantrel::platform {

std::string md5Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
    return {};
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0x3f gives '3', then 'f'.
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xf];
  }
  return text;
}

}  // namespace vantrel::platform
