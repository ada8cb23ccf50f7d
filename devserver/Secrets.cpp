/*
 * Hashes and checks passwords, and makes random tokens and passwords, on top of OpenSSL.
 * hashPassword writes the scheme, iteration count and salt into its text next to the hash, and
 * verifyPassword reads them back to repeat the same derivation. Both go through derive, so they
 * must agree on its digest. The functions keep no state between calls and report a failed random
 * source as an empty optional.
 */
#include "Secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

namespace vantrel::devserver {

namespace {

// About a tenth of a second per sign-in on a small machine: slow for a
// guesser, quick enough for a person.
constexpr int kIterations = 200000;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::string_view kScheme = "pbkdf2-sha256";

std::string toHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xf];
  }
  return text;
}

// Takes two digits per byte, so an odd length is refused. The end check catches a pair such as
// "1g", where from_chars would succeed after the first digit alone.
std::optional<std::vector<unsigned char>> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto [end, error] =
        std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
    if (error != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
  }
  return bytes;
}

// Fills exactly `outSize` bytes. The length is part of the request to PBKDF2, so verification asks
// for as many bytes as the stored hash has.
bool derive(std::string_view password, const std::vector<unsigned char>& salt, int iterations,
            unsigned char* out, std::size_t outSize) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(),
                           static_cast<int>(outSize), out) == 1;
}

}  // namespace

std::optional<std::string> hashPassword(std::string_view password) {
  std::vector<unsigned char> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::nullopt;
  unsigned char hash[kHashBytes];
  if (!derive(password, salt, kIterations, hash, sizeof hash)) return std::nullopt;
  return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" +
         toHex(salt.data(), salt.size()) + "$" + toHex(hash, sizeof hash);
}

bool verifyPassword(std::string_view password, std::string_view stored) {
  // scheme$iterations$salt$hash
  std::string_view parts[4];
  // Missing fields come out as empty views, which the checks below refuse; text left over after
  // the fourth field fails the test that `stored` is empty.
  for (auto& part : parts) {
    const auto end = stored.find('$');
    part = stored.substr(0, end);
    stored = end == std::string_view::npos ? std::string_view() : stored.substr(end + 1);
  }
  if (parts[0] != kScheme || !stored.empty()) return false;
  int iterations = 0;
  const auto [end, error] =
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // The count comes from the stored text and not from kIterations, so hashes made with another
  // count still verify after that constant changes. The upper limit bounds how long one check can
  // run.
  if (error != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 ||
      iterations > 10'000'000)
    return false;
  const auto salt = fromHex(parts[2]);
  const auto expected = fromHex(parts[3]);
  // An empty hash must be refused here: comparing zero bytes would succeed for every password.
  if (!salt || !expected || expected->empty() || expected->size() > 64) return false;
  std::vector<unsigned char> actual(expected->size());
  if (!derive(password, *salt, iterations, actual.data(), actual.size())) return false;
  // The lengths are equal because `actual` was sized from `expected`.
  return CRYPTO_memcmp(actual.data(), expected->data(), actual.size()) == 0;
}

// The text is twice as long as the count asked for: 16 bytes give 32 characters.
std::optional<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) return std::nullopt;
  return toHex(buffer.data(), buffer.size());
}

std::optional<std::string> randomPassword(std::size_t length) {
  // No 0/O, 1/l/I: a demo password is read off a terminal.
  static constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  // With 32 characters, each is reached by exactly 8 of the 256 byte values; byte 200, for
  // example, picks index 8. An alphabet of another length, say 30, would favour its first
  // characters.
  static_assert(256 % kAlphabet.size() == 0, "an even spread needs a divisor of 256");
  std::vector<unsigned char> buffer(length);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) return std::nullopt;
  std::string password;
  for (const unsigned char byte : buffer) password += kAlphabet[byte % kAlphabet.size()];
  return password;
}

// There is no salt, so equal texts give equal digests and a token can be looked up by its digest.
std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return toHex(digest, size);
}

}  // namespace vantrel::devserver
