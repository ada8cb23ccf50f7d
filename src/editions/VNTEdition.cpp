/*
 * Builds an edition record from its JSON object, produces the JSON reported to the web
 * application, and orders records by internal publication time. The constructor keeps the
 * dictionary whole, insists on an id and an orientation, and then takes the optional keys, where a
 * wrong type costs only a warning. Reals become integers through integerValueOfReal, which archive
 * reading uses too, so both sources truncate and saturate alike.
 */
#include "editions/VNTEdition.h"

#include <cmath>
#include <cstdlib>

#include "platform/Context.h"
#include "platform/FileURL.h"

namespace vantrel {

using nlohmann::json;

namespace {

// The integer value of a number the way the original platform takes it:
// reals are truncated toward zero.
std::int64_t integerOf(const json& number) {
  if (number.is_number_integer()) return number.get<std::int64_t>();
  if (number.is_number_unsigned()) return static_cast<std::int64_t>(number.get<std::uint64_t>());
  if (number.is_number_float()) return integerValueOfReal(number.get<double>());
  if (number.is_boolean()) return number.get<bool>() ? 1 : 0;
  return 0;
}

// Reals are compared with zero directly; going through integerOf would make 0.5 false.
bool boolOf(const json& number) {
  if (number.is_boolean()) return number.get<bool>();
  if (number.is_number_float()) return number.get<double>() != 0;
  return integerOf(number) != 0;
}

// The JSON library does not count booleans as numbers, so they are admitted here: an "edition_id"
// of true gives id 1.
bool isNumber(const json& value) { return value.is_number() || value.is_boolean(); }

// A missing time counts as 0 seconds, which places the edition before those with a positive time.
double secondsOf(const std::optional<json>& time) {
  if (!time || !isNumber(*time)) return 0;
  return time->is_boolean() ? (time->get<bool>() ? 1 : 0) : time->get<double>();
}

}  // namespace

std::int64_t integerValueOfReal(double value) {
  // 2^63 is exact as a double; every double below it in magnitude truncates
  // into range.
  constexpr double kLimit = 9223372036854775808.0;
  // NaN must be caught first: both comparisons below are false for it, so it would reach the cast.
  if (std::isnan(value)) return 0;
  if (value >= kLimit) return INT64_MAX;
  // The bounds differ on purpose: 2^63 itself does not fit and saturates above, while -2^63 is
  // exactly INT64_MIN and may be cast.
  if (value < -kLimit) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

std::int64_t integerValue(const json& value) {
  if (value.is_string()) {
    // Leading blanks and a sign, then digits; the rest is ignored.
    const std::string& text = value.get_ref<const std::string&>();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look out of range.
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    // An unmoved end means no digits were found, as in "abc" or an empty text. For " 12px" it
    // stops at the p and the result is 12.
    if (end == text.c_str()) return 0;
    if (errno == ERANGE) return parsed > 0 ? INT64_MAX : INT64_MIN;
    return parsed;
  }
  return integerOf(value);
}

std::string editionName(EditionID editionID) {
  return "edition " + std::to_string(static_cast<long long>(editionID));
}

VNTEdition::VNTEdition(const json& dictionary, std::optional<std::vector<std::string>> urls)
    : pageURLs(std::move(urls)) {
  initializerDictionary = dictionary;
  if (!dictionary.is_object()) throw InvalidEditionError("Editions require an edition ID.");

  const auto id = dictionary.find("edition_id");
  if (id == dictionary.end() || !isNumber(*id))
    throw InvalidEditionError("Editions require an edition ID.");
  editionID = integerOf(*id);
  // Derived from the converted id, so 0, false and 0.4 all mark the bookshelf edition.
  bookshelfEdition = editionID == 0;

  // Unlike the edition id, this one may be a numeric string: "17" gives 17. A value of any other
  // type gives 0 without a warning.
  if (const auto app = dictionary.find("edition_application_id"); app != dictionary.end())
    editionApplicationID = integerValue(*app);

  const auto orientationValue = dictionary.find("edition_orientation");
  if (orientationValue == dictionary.end() || !isNumber(*orientationValue))
    throw InvalidEditionError("Editions require an orientation.");
  // JSON 0 is stored as 3, while 1 and 2 keep their values. Reals are truncated first, so 1.9
  // counts as 1, and a JSON value of 3 is refused.
  switch (integerOf(*orientationValue)) {
    case 0:
      orientation = 3;
      break;
    case 1:
      orientation = 1;
      break;
    case 2:
      orientation = 2;
      break;
    default:
      throw InvalidEditionError("Invalid orientation parameter.");
  }
  const auto screen = device().mainScreenBounds().size;
  // On a 390 by 844 screen the shorter side is below 640 and the orientation becomes 2 whatever
  // the JSON said; 768 by 1024 keeps the mapped value. Coming after the switch, this does not
  // spare an invalid orientation from throwing.
  if (std::min(screen.width, screen.height) < 640) orientation = 2;

  // Optional keys: the right type sets the field, any other type (null
  // included) is reported and ignored.
  const auto optional = [&](const char* key, auto isRightType, auto assign) {
    const auto found = dictionary.find(key);
    if (found == dictionary.end()) return;
    if (!isRightType(*found)) {
      logWarningf(
          "WARNING: %s key present in edition JSON representation, but value is wrong type.", key);
      return;
    }
    assign(*found);
  };
  const auto isString = [](const json& v) { return v.is_string(); };
  optional("edition_cover_image", isString,
           [&](const json& v) { coverImageRequestURL = v.get<std::string>(); });
  optional("edition_title", isString, [&](const json& v) { title = v.get<std::string>(); });
  optional("edition_summary", isString, [&](const json& v) { summary = v.get<std::string>(); });
  // Versions and times keep the JSON value itself, so the archive can store an integer as an
  // integer and a real as a real.
  optional("edition_internal_version", isNumber, [&](const json& v) { internalVersion = v; });
  optional("edition_external_version", isNumber, [&](const json& v) { externalVersion = v; });
  optional("edition_internal_time_public", isNumber,
           [&](const json& v) { internalTimePublic = v; });
  optional("edition_external_time_public", isNumber,
           [&](const json& v) { externalTimePublic = v; });
  optional("edition_internal_force_update", isNumber,
           [&](const json& v) { internalForceUpdate = boolOf(v); });
  optional("edition_external_force_update", isNumber,
           [&](const json& v) { externalForceUpdate = boolOf(v); });
  optional("edition_internal_public", isNumber, [&](const json& v) { internalPublic = boolOf(v); });
  optional("edition_external_public", isNumber, [&](const json& v) { externalPublic = boolOf(v); });
}

json VNTEdition::dictionaryForJSONRepresentation() const {
  // Works on a copy, so the stored dictionary keeps the cover address it came with. A record
  // without a dictionary starts from an empty object.
  json representation = initializerDictionary && initializerDictionary->is_object()
                            ? *initializerDictionary
                            : json::object();
  // The location alone: building the answer must not touch the disk once
  // per edition. Whoever lists editions has their folders made off the
  // main loop (VNTEditionManagement::prepareCoverFolders).
  const auto folder = VNTFileManagement::coverImageStorageLocationForEditionID(editionID);
  if (folder) {
    representation["edition_cover_image"] =
        fileURLString(*folder / VNTFileManagement::coverImageFilename(), false);
  } else {
    // Without a local folder the key is removed, since the copied dictionary may still carry the
    // address the cover is requested from.
    representation.erase("edition_cover_image");
  }
  return representation;
}

// Two editions without a usable time both count as 0 and compare as equal.
int VNTEdition::compareEditionsByInternalTimePublic(const VNTEdition& other) const {
  const double mine = secondsOf(internalTimePublic);
  const double theirs = secondsOf(other.internalTimePublic);
  if (mine < theirs) return -1;
  if (mine > theirs) return 1;
  return 0;
}

}  // namespace vantrel
