#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::devserver {

// A salted, slow hash of a password (PBKDF2-HMAC-SHA256), as stored text:
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>". Nothing on failure of
// the random source.
std::optional<std::string> hashPassword(std::string_view password);

// Whether `password` matches the stored text, compared in constant time. A
// stored text that cannot be read matches nothing.
bool verifyPassword(std::string_view password, std::string_view stored);

// `bytes` bytes from the system's secure random source, as lower-case hex.
std::optional<std::string> randomHex(std::size_t bytes);

// A password of letters and digits that is easy to read aloud and type.
std::optional<std::string> randomPassword(std::size_t length);

// SHA-256 of `text` as lower-case hex: tokens are stored only this way.
std::string sha256Hex(std::string_view text);

}  // namespace vantrel::devserver
