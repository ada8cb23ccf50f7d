#include "editions/EditionArchive.h"

#include "platform/Context.h"
#include "platform/KeyedArchive.h"

namespace vantrel {

namespace keyed = platform::keyed;
using nlohmann::json;

namespace {

constexpr const char* kClassName = "VNTEdition";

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

std::int64_t integerField(const keyed::Value* value) {
  if (!value) return 0;
  if (value->isInteger()) return value->asInteger();
  if (value->isBoolean()) return value->asBoolean() ? 1 : 0;
  if (value->isReal()) return integerValueOfReal(value->asReal());
  return 0;
}

bool boolField(const keyed::Value* value) {
  if (!value) return false;
  if (value->isBoolean()) return value->asBoolean();
  if (value->isReal()) return value->asReal() != 0;
  return integerField(value) != 0;
}

std::optional<json> numberField(const keyed::Value* value) {
  if (!value) return std::nullopt;
  if (value->isBoolean()) return json(value->asBoolean());
  if (value->isInteger()) return json(value->asInteger());
  if (value->isReal()) return json(value->asReal());
  return std::nullopt;
}

// The absolute text of an archived URL, moved out of it.
std::string urlText(keyed::Url&& url) {
  if (!url.base() || url.relative().find("://") != std::string::npos)
    return std::move(url).relative();
  const std::string& relative = url.relative();
  std::string base = urlText(keyed::Url(*url.base()));
  if (!relative.empty() && relative.front() == '/') {
    const auto scheme = base.find("://");
    const auto hostEnd =
        scheme == std::string::npos ? std::string::npos : base.find('/', scheme + 3);
    return (hostEnd == std::string::npos ? base : base.substr(0, hostEnd)) + relative;
  }
  return base.substr(0, base.rfind('/') + 1) + relative;
}

std::optional<std::string> urlField(keyed::Value* value) {
  if (value && value->isUrl()) return urlText(std::move(*value).asUrl());
  if (value && value->isString()) return std::move(*value).asString();
  return std::nullopt;
}

std::optional<std::string> stringField(keyed::Value* value) {
  if (!value || !value->isString()) return std::nullopt;
  return std::move(*value).asString();
}

}  // namespace

std::optional<std::string> archiveEdition(const VNTEdition& edition, Error* error) {
  keyed::Value pageURLs = keyed::Value::nil();
  if (edition.pageURLs) {
    std::vector<keyed::Value> urls;
    for (const auto& url : *edition.pageURLs) urls.push_back(keyed::Value::url(keyed::Url(url)));
    pageURLs = keyed::Value::array(std::move(urls));
  }
  keyed::Value initializer = keyed::Value::nil();
  if (edition.initializerDictionary) {
    auto converted = keyed::fromJson(*edition.initializerDictionary, error);
    if (!converted) return std::nullopt;
    initializer = std::move(*converted);
  }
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

std::optional<VNTEdition> unarchiveEdition(std::string_view bytes, Error* error) {
  auto root = keyed::unarchive(bytes, error, xmlPropertyLists());
  if (!root) return std::nullopt;
  if (!root->isObject() || root->asObject().className != kClassName) {
    setError(error, {kCocoaErrorDomain, keyed::kCoderReadCorruptError,
                     "The archive does not hold an edition record."});
    return std::nullopt;
  }
  // Its texts are moved out of it, not copied: a catalogue reads many.
  keyed::Object object = std::move(*root).asObject();
  const auto field = [&](std::string_view key) { return object.field(key); };
  VNTEdition edition;
  edition.editionID = integerField(field("edition_id"));
  edition.editionApplicationID = integerField(field("edition_application_id"));
  edition.orientation = integerField(field("edition_orientation"));
  edition.title = stringField(field("edition_title"));
  edition.summary = stringField(field("edition_summary"));
  edition.internalVersion = numberField(field("edition_internal_version"));
  edition.externalVersion = numberField(field("edition_external_version"));
  edition.internalTimePublic = numberField(field("edition_internal_time_public"));
  edition.externalTimePublic = numberField(field("edition_external_time_public"));
  edition.internalForceUpdate = boolField(field("edition_internal_force_update"));
  edition.externalForceUpdate = boolField(field("edition_external_force_update"));
  edition.internalPublic = boolField(field("edition_internal_public"));
  edition.externalPublic = boolField(field("edition_external_public"));
  edition.coverImageRequestURL = urlField(field("edition_cover_image"));
  if (auto* pages = field("pageURLs"); pages && pages->isArray()) {
    std::vector<keyed::Value> items = std::move(*pages).items();
    std::vector<std::string> urls;
    urls.reserve(items.size());
    for (auto& page : items)
      if (auto text = urlField(&page)) urls.push_back(std::move(*text));
    edition.pageURLs = std::move(urls);
  }
  edition.bookshelfEdition = boolField(field("isBookshelfEdition"));
  if (const auto* initializer = field("edition_initializer_dictionary");
      initializer && initializer->isDictionary()) {
    if (auto converted = keyed::toJson(*initializer, nullptr))
      edition.initializerDictionary = std::move(*converted);
  }
  return edition;
}

}  // namespace vantrel
