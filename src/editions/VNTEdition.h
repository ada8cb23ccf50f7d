#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "editions/VNTFileManagement.h"
#include "platform/Export.h"

namespace vantrel {

// Raised when an edition's JSON object lacks what every edition must have.
// Callers catch it, skip that edition with a log line and go on.
class InvalidEditionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One edition: a numbered set of HTML pages with its metadata. Built from
// the edition's JSON object (kept whole, so keys the record does not model
// still reach the web application), archived into its metadata file when
// installed. Records are shared by reference; main thread only.
class VANTREL_EXPORT VNTEdition {
 public:
  // Builds the record from `dictionary`. Throws InvalidEditionError without
  // a numeric "edition_id", without a numeric "edition_orientation", or
  // with an orientation other than 0, 1 or 2.
  VNTEdition(const nlohmann::json& dictionary, std::optional<std::vector<std::string>> pageURLs);

  // A record with only defaults (used when decoding an archive).
  VNTEdition() = default;

  // The JSON object reported to the web application: the initializer
  // dictionary with "edition_cover_image" pointing at the local cover file
  // (left out only when there is no library directory). Touches no file.
  nlohmann::json dictionaryForJSONRepresentation() const;

  // Equal when the ids are equal; nothing else takes part.
  bool isEqual(const VNTEdition& other) const { return editionID == other.editionID; }
  bool operator==(const VNTEdition& other) const { return isEqual(other); }

  // -1, 0 or 1 as this edition was published before, with, or after `other`.
  int compareEditionsByInternalTimePublic(const VNTEdition& other) const;

  bool isInternalPublic() const { return internalPublic; }
  bool isExternalPublic() const { return externalPublic; }
  bool isBookshelfEdition() const { return bookshelfEdition; }

  EditionID editionID = 0;
  std::int64_t editionApplicationID = 0;
  std::int64_t orientation = 0;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<nlohmann::json> internalVersion;  // a JSON number
  std::optional<nlohmann::json> externalVersion;
  std::optional<nlohmann::json> internalTimePublic;
  std::optional<nlohmann::json> externalTimePublic;
  bool internalForceUpdate = false;
  bool externalForceUpdate = false;
  bool internalPublic = false;
  bool externalPublic = false;
  std::optional<std::string> coverImageRequestURL;
  bool bookshelfEdition = false;
  std::optional<nlohmann::json> initializerDictionary;
  std::optional<std::vector<std::string>> pageURLs;  // absolute file URL texts
};

using EditionPtr = std::shared_ptr<VNTEdition>;

// The integer value of a JSON number or numeric string (0 otherwise).
std::int64_t integerValue(const nlohmann::json& value);

// The integer value of a real as the phone takes it: truncated toward zero,
// saturated beyond the 64-bit range, 0 for NaN. A plain cast is undefined
// there, and archives and registries may hold any real.
std::int64_t integerValueOfReal(double value);

// How log lines and failure messages name an edition: "edition 42".
std::string editionName(EditionID editionID);

}  // namespace vantrel
