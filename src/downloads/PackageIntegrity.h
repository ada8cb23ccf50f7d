#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "editions/EditionFolders.h"
#include "platform/Integrity.h"
#include "platform/UrlLoader.h"

namespace vantrel {

// The package's Info.plist key naming the Ed25519 key (Base64, 32 bytes)
// whose signature every downloaded edition package must carry.
inline constexpr const char* kEditionPublicKeyKey = "VantrelEditionPublicKey";

// What the web service's download-edition answer says the package must be.
struct PackageExpectation {
  // "sha256": the package's SHA-256, 64 hexadecimal digits.
  std::optional<platform::Sha256Digest> sha256;
  // "signature": Base64 of the Ed25519 signature over the raw 32-byte
  // SHA-256 of the package; kept as the raw bytes.
  std::optional<std::string> signature;

  bool operator==(const PackageExpectation&) const = default;
};

// Reads "sha256" and "signature" from the download-edition answer's result.
// Absent members are absent expectations; a member that is there but not
// well formed answers nothing, with why in `why`: the answer is not to be
// trusted with the package.
std::optional<PackageExpectation> packageExpectationFrom(const nlohmann::json& result,
                                                         std::string* why);

// The SHA-256 the package server sent with its answer: "Repr-Digest"
// (the whole package, whatever range was sent) or, for a whole body only,
// "Content-Digest"; each a field of the form `sha-256=:<Base64>:` among
// others. Nothing when neither names a SHA-256 that parses.
std::optional<platform::Sha256Digest> serverDigest(const platform::HttpResponse& response,
                                                   bool wholeBody);

// Lower-case hexadecimal, and back (nothing unless exactly 64 hex digits).
std::string hexOf(const platform::Sha256Digest& digest);
std::optional<platform::Sha256Digest> digestFromHex(std::string_view hex);

// Whether the finished package may be installed: its SHA-256 `digest`
// against what the web service and the package server said it must be, and,
// when the app names a public key (kEditionPublicKeyKey), the signature
// against that key. On refusal answers false with an error that says the
// package did not match, and why.
bool packageMatches(EditionID editionID, const platform::Sha256Digest& digest,
                    const PackageExpectation& expected,
                    const std::optional<platform::Sha256Digest>& fromServer, Error* error);

}  // namespace vantrel
