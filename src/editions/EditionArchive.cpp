/*
 * Turns an edition record into keyed-archive bytes and back. archiveEdition converts the page list
 * and the initializer dictionary first, then gathers them with the other members into one object
 * of class kClassName. unarchiveEdition opens such bytes, checks the class and pulls the same keys
 * out one at a time, through small readers that fall back to a default when a value has an
 * unexpected kind. The two directions are tied together only by the key names and the class name,
 * so a change to either must be made on both sides.
 */
#include "editions/EditionArchive.h"

#include "platform/Context.h"
#include "platform/KeyedArchive.h"

namespace vantrel {

namespace keyed = platform::keyed;
using nlohmann::json;

namespace {

// Written into each archive and compared on reading: with another name here, metadata files
// already on disk would be refused.
constexpr const char* kClassName = "VNTEdition";

// An absent value and JSON that is neither a number nor a boolean, such as the string "3", both
// become nil, so numberField later reads either as nothing.
keyed::Value number(const std::optional<json>& value) {
  if (!value) return keyed::Value::nil();
  if (value->is_boolean()) return keyed::Value::boolean(value->get<bool>());
  if (value->is_number_integer()) return keyed::Value::integer(value->get<std::int64_t>());
  if (value->is_number_unsigned())
    return keyed::Value::integer(static_cast<std::int64_t>(value->get<std::uint64_t>()));
  if (value->is_number_float()) return keyed::Value::real(value->get<double>());
  return keyed::Value::nil();
}

keyed::Value optionalString(const std::optional<std::string>& text) {
  return text ? keyed::Value::string(*text) : keyed::Value::nil();
}

// Readers of a field's value; nil, or a value of another kind, reads as
// 0, false or nothing.
std::int64_t integerField(const keyed::Value& value) {
  if (value.isInteger()) return value.asInteger();
  if (value.isBoolean()) return value.asBoolean() ? 1 : 0;
  // Goes through the saturating conversion because an archive may hold a real that no 64-bit
  // integer can: 2.9 gives 2, NaN gives 0.
  if (value.isReal()) return integerValueOfReal(value.asReal());
  return 0;
}

bool boolField(const keyed::Value& value) {
  if (value.isBoolean()) return value.asBoolean();
  // Reals are tested before integerField can truncate them: 0.5 is true here, but would become 0
  // and so false there.
  if (value.isReal()) return value.asReal() != 0;
  return integerField(value) != 0;
}

// Keeps the kind that was archived, so a version stored as 1.5 stays a real and a stored true
// stays a boolean rather than becoming 1.
std::optional<json> numberField(const keyed::Value& value) {
  if (value.isBoolean()) return json(value.asBoolean());
  if (value.isInteger()) return json(value.asInteger());
  if (value.isReal()) return json(value.asReal());
  return std::nullopt;
}

// Accepts a plain string as well as a URL object; archiveEdition itself writes the cover as a URL
// object.
std::optional<std::string> urlField(keyed::Value&& value) {
  if (value.isUrl()) return std::move(value).asUrl().absoluteString();
  if (value.isString()) return std::move(value).asString();
  return std::nullopt;
}

std::optional<std::string> stringField(keyed::Value&& value) {
  if (!value.isString()) return std::nullopt;
  return std::move(value).asString();
}

}  // namespace

std::optional<std::string> archiveEdition(const VNTEdition& edition, Error* error) {
  keyed::Value pageURLs = keyed::Value::nil();
  // A record without a page list is written as nil, while an empty list is written as an empty
  // array.
  if (edition.pageURLs) {
    std::vector<keyed::Value> urls;
    for (const auto& url : *edition.pageURLs) urls.push_back(keyed::Value::url(keyed::Url(url)));
    pageURLs = keyed::Value::array(std::move(urls));
  }
  keyed::Value initializer = keyed::Value::nil();
  if (edition.initializerDictionary) {
    auto converted = keyed::fromJson(*edition.initializerDictionary, error);
    // A dictionary that cannot be converted fails the whole archive, so no metadata is produced
    // that silently lacks it.
    if (!converted) return std::nullopt;
    initializer = std::move(*converted);
  }
  // Absent optional members still get their key, with nil as the value. A key spelled differently
  // from the one unarchiveEdition asks for would raise no error: the member would just come back
  // as its default.
  keyed::Entries fields = {
      {"edition_id", keyed::Value::integer(edition.editionID).inlined()},
      {"edition_application_id", keyed::Value::integer(edition.editionApplicationID).inlined()},
      {"edition_orientation", keyed::Value::integer(edition.orientation).inlined()},
      {"edition_title", optionalString(edition.title)},
      {"edition_summary", optionalString(edition.summary)},
      {"edition_internal_version", number(edition.internalVersion)},
      {"edition_external_version", number(edition.externalVersion)},
      {"edition_internal_time_public", number(edition.internalTimePublic)},
      {"edition_external_time_public", number(edition.externalTimePublic)},
      {"edition_internal_force_update",
       keyed::Value::boolean(edition.internalForceUpdate).inlined()},
      {"edition_external_force_update",
       keyed::Value::boolean(edition.externalForceUpdate).inlined()},
      {"edition_internal_public", keyed::Value::boolean(edition.internalPublic).inlined()},
      {"edition_external_public", keyed::Value::boolean(edition.externalPublic).inlined()},
      {"pageURLs", pageURLs},
      {"edition_cover_image", edition.coverImageRequestURL
                                  ? keyed::Value::url(keyed::Url(*edition.coverImageRequestURL))
                                  : keyed::Value::nil()},
      {"isBookshelfEdition", keyed::Value::boolean(edition.bookshelfEdition).inlined()},
      {"edition_initializer_dictionary", initializer},
  };
  return keyed::archive(
      keyed::Value::object(kClassName, {kClassName, "NSObject"}, std::move(fields)), error);
}

EditionPtr unarchiveEdition(std::string_view bytes, Error* error) {
  // Read field by field, without building the record's whole value first:
  // a catalogue reads a thousand of them at launch.
  auto object = keyed::ArchivedObject::open(bytes, error, xmlPropertyLists());
  if (!object) return nullptr;
  // Checked before any field is read: since missing keys are not errors, an object of another
  // class could otherwise decode into a plausible record with id 0.
  if (object->className() != kClassName) {
    setError(error, {kCocoaErrorDomain, keyed::kCoderReadCorruptError,
                     "The archive does not hold an edition record."});
    return nullptr;
  }
  const auto field = [&](std::string_view key) { return object->field(key); };
  // Made in place, not moved into the catalogue's shared record later.
  auto edition = std::make_shared<VNTEdition>();
  // The id is taken as found; editionFromMetadata compares it with the folder's id and drops a
  // record that differs.
  edition->editionID = integerField(field("edition_id"));
  edition->editionApplicationID = integerField(field("edition_application_id"));
  edition->orientation = integerField(field("edition_orientation"));
  edition->title = stringField(field("edition_title"));
  edition->summary = stringField(field("edition_summary"));
  edition->internalVersion = numberField(field("edition_internal_version"));
  edition->externalVersion = numberField(field("edition_external_version"));
  edition->internalTimePublic = numberField(field("edition_internal_time_public"));
  edition->externalTimePublic = numberField(field("edition_external_time_public"));
  edition->internalForceUpdate = boolField(field("edition_internal_force_update"));
  edition->externalForceUpdate = boolField(field("edition_external_force_update"));
  edition->internalPublic = boolField(field("edition_internal_public"));
  edition->externalPublic = boolField(field("edition_external_public"));
  edition->coverImageRequestURL = urlField(field("edition_cover_image"));
  edition->pageURLs = object->texts("pageURLs");
  edition->bookshelfEdition = boolField(field("isBookshelfEdition"));
  edition->initializerDictionary = object->json("edition_initializer_dictionary");
  // Field reads report nothing one by one, so this check has to follow the last of them. Until it
  // passes, a default in the record may stand for a value that failed to decode, which is why the
  // whole record is given up.
  if (object->failure()) {
    setError(error, *object->failure());
    return nullptr;
  }
  return edition;
}

}  // namespace vantrel
