/*
 * Decides whether a downloaded edition package is the one that was promised.
 * packageExpectationFrom reads the promise from the web service's answer before the transfer,
 * serverDigest takes a second one from the package server's headers, and packageMatches holds both
 * against the finished package's SHA-256, then checks the signature if the app names a key.
 * Digests are compared as raw bytes, so Base64 and hexadecimal text is decoded first. Nothing is
 * kept between calls: the caller carries the expectation from the answer to the check.
 */
#include "downloads/PackageIntegrity.h"

#include "downloads/VNTEditionDownload.h"
#include "editions/VNTEdition.h"
#include "platform/Base64.h"
#include "platform/Context.h"

namespace vantrel {

using nlohmann::json;

namespace {

std::optional<platform::Sha256Digest> digestFromBytes(std::string_view bytes) {
  // Decoded Base64 can have any length, so the size is checked before the copy into the fixed
  // array, which would otherwise be overrun or left partly zero.
  if (bytes.size() != platform::Sha256Digest().size()) return std::nullopt;
  platform::Sha256Digest digest{};
  for (std::size_t i = 0; i < bytes.size(); ++i) digest[i] = static_cast<std::uint8_t>(bytes[i]);
  return digest;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The SHA-256 of a digest field (a structured-field dictionary such as
// `sha-512=:...:, sha-256=:...:`); members with parameters or of other
// algorithms are passed over.
std::optional<platform::Sha256Digest> sha256Member(std::string_view field) {
  while (!field.empty()) {
    const auto comma = field.find(',');
    const std::string_view member = trimmed(field.substr(0, comma));
    // Moved on before the tests below, so that their `continue` reaches the next member; after the
    // last comma the field becomes empty and the loop ends. With `sha-512=:x:, sha-256=:y:` the
    // first pass skips sha-512 and the second decodes y.
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    // The first "=" splits name from value, so the "=" padding at the end of the Base64 stays in
    // the value.
    const auto equals = member.find('=');
    if (equals == std::string_view::npos ||
        !platform::ascii::equalsIgnoringCase(trimmed(member.substr(0, equals)), "sha-256"))
      continue;
    const std::string_view value = trimmed(member.substr(equals + 1));
    // The size test matters for a lone ":", which is both front and back: size() - 2 would wrap
    // round below.
    if (value.size() < 2 || value.front() != ':' || value.back() != ':') return std::nullopt;
    const auto bytes = platform::base64Decode(value.substr(1, value.size() - 2));
    return bytes ? digestFromBytes(*bytes) : std::nullopt;
  }
  return std::nullopt;
}

Error mismatch(EditionID editionID, const std::string& why) {
  return {kDownloadErrorDomain, kDownloadErrorPackageMismatch,
          "The package of " + editionName(editionID) + " did not match: " + why};
}

}  // namespace

std::string hexOf(const platform::Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t byte : digest) {
    // High half first: the byte 0xa7 gives "a", then "7", so a digest becomes 64 characters.
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// Upper-case digits are accepted too, since comparing decoded bytes makes the case of the
// service's text irrelevant.
std::optional<platform::Sha256Digest> digestFromHex(std::string_view hex) {
  platform::Sha256Digest digest{};
  if (hex.size() != digest.size() * 2) return std::nullopt;
  const auto nibble = [](char c) {
    const char lower = platform::ascii::toLower(c);
    if (platform::ascii::isDigit(lower)) return lower - '0';
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    // Tested before the halves are joined, because -1 would set every bit of the byte. For "a7"
    // the halves are 10 and 7, and 10 << 4 | 7 is 167.
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

// The caller must tell two outcomes apart: an expectation with empty members means that nothing
// was promised, while no expectation at all means that a promise was unreadable. A JSON null
// counts as absent.
std::optional<PackageExpectation> packageExpectationFrom(const json& result, std::string* why) {
  PackageExpectation expected;
  if (!result.is_object()) return expected;
  if (const auto sha = result.find("sha256"); sha != result.end() && !sha->is_null()) {
    expected.sha256 =
        sha->is_string() ? digestFromHex(sha->get_ref<const std::string&>()) : std::nullopt;
    // Empty here can only mean malformed, as absent and null members never enter this block. Going
    // on would turn a broken promise into none and skip the comparison in packageMatches.
    if (!expected.sha256) {
      if (why) *why = "its \"sha256\" is not 64 hexadecimal digits";
      return std::nullopt;
    }
  }
  if (const auto signature = result.find("signature");
      signature != result.end() && !signature->is_null()) {
    expected.signature = signature->is_string()
                             ? platform::base64Decode(signature->get_ref<const std::string&>())
                             : std::nullopt;
    if (!expected.signature || expected.signature->size() != 64) {
      if (why) *why = "its \"signature\" is not the Base64 of a 64-byte Ed25519 signature";
      return std::nullopt;
    }
  }
  return expected;
}

std::optional<platform::Sha256Digest> serverDigest(const platform::HttpResponse& response,
                                                   bool wholeBody) {
  // Content-Digest covers the bytes of this answer: for a range, only the
  // range.
  for (const char* name : {"Repr-Digest", "Content-Digest"}) {
    // A resumed transfer answers with a range, whose digest would never equal that of the whole
    // package and would refuse a good one.
    if (!wholeBody && std::string_view(name) == "Content-Digest") continue;
    for (const auto& [field, value] : response.headers)
      if (platform::ascii::equalsIgnoringCase(field, name))
        if (auto digest = sha256Member(value)) return digest;
  }
  return std::nullopt;
}

// The checks run in order, and the first that fails names the reason. A digest that neither side
// sent is passed over, not refused.
bool packageMatches(EditionID editionID, const platform::Sha256Digest& digest,
                    const PackageExpectation& expected,
                    const std::optional<platform::Sha256Digest>& fromServer, Error* error) {
  if (expected.sha256 && *expected.sha256 != digest) {
    setError(error,
             mismatch(editionID, "its SHA-256 is " + hexOf(digest) + ", the web service gave " +
                                     hexOf(*expected.sha256) + "."));
    return false;
  }
  if (fromServer && *fromServer != digest) {
    setError(error,
             mismatch(editionID, "its SHA-256 is " + hexOf(digest) + ", the package server gave " +
                                     hexOf(*fromServer) + "."));
    return false;
  }
  const auto keyText = bundle().infoString(kEditionPublicKeyKey);
  // Without a key in the app a signature is not looked at, even if the service sent one.
  if (!keyText) return true;
  const auto key = platform::base64Decode(*keyText);
  // A key that is present but unreadable refuses every package; treating it as absent would
  // silently turn signature checking off.
  if (!key || key->size() != 32) {
    setError(error, mismatch(editionID, std::string("the app's ") + kEditionPublicKeyKey +
                                            " is not the Base64 of a 32-byte Ed25519 key, so no "
                                            "signature can be checked."));
    return false;
  }
  if (!expected.signature) {
    setError(error, mismatch(editionID,
                             "the web service sent no signature, and the app accepts "
                             "only signed packages."));
    return false;
  }
  Error why;
  // The signed message is the 32 raw digest bytes, not their hexadecimal text and not the package
  // itself.
  const std::string message(digest.begin(), digest.end());
  const auto& integrity = Context::current().platform().integrity;
  // A platform without an integrity service falls through to the refusal, where the empty `why`
  // selects the general wording.
  if (integrity && integrity->verifyEd25519(*key, message, *expected.signature, &why)) return true;
  setError(error, mismatch(editionID, why.description.empty()
                                          ? std::string("its signature is not the app's key's.")
                                          : why.description));
  return false;
}

}  // namespace vantrel
