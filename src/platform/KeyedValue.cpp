/*
 * Builds, reads and compares the values of keyed archives. A Value pairs a kind with a variant
 * payload and two flags; the factories set kind and payload together, and a typed accessor throws
 * std::bad_variant_access when the payload is of another type. The const& forms of inlined,
 * asMutable and absoluteString copy first and hand the copy to the && form, which may consume it.
 * Url resolves itself through a chain of shared bases.
 */
#include <cmath>
#include <utility>

#include "platform/KeyedArchive.h"

// The value model of keyed archives.
namespace vantrel::platform::keyed {

Url::Url(std::string relative) : relative_(std::move(relative)) {}

Url::Url(std::string relative, Url base)
    : relative_(std::move(relative)), base_(std::make_shared<const Url>(std::move(base))) {}

std::string Url::absoluteString() const& { return Url(*this).absoluteString(); }

std::string Url::absoluteString() && {
  if (!base_ || relative_.find("://") != std::string::npos) return std::move(relative_);
  // The base is const, so this call works on a copy and leaves a base that several Urls share
  // intact.
  const std::string base = base_->absoluteString();
  if (!relative_.empty() && relative_.front() == '/') {
    const auto scheme = base.find("://");
    const auto hostEnd =
        scheme == std::string::npos ? std::string::npos : base.find('/', scheme + 3);
    return (hostEnd == std::string::npos ? base : base.substr(0, hostEnd)) + relative_;
  }
  return base.substr(0, base.rfind('/') + 1) + relative_;
}

bool Url::operator==(const Url& other) const {
  if (relative_ != other.relative_) return false;
  // Compares the parts, not the resolved text: with either base missing, the pointers are equal
  // only when both are null.
  if (base_ == nullptr || other.base_ == nullptr) return base_ == other.base_;
  return *base_ == *other.base_;
}

const Value* Object::field(std::string_view key) const {
  // The first match wins when a name repeats. The pointer leads into `fields`, so changing that
  // container can invalidate it.
  for (const auto& [name, value] : fields) {
    if (name == key) return &value;
  }
  return nullptr;
}

Value* Object::field(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).field(key));
}

bool Object::operator==(const Object& other) const {
  return className == other.className && classes == other.classes && fields == other.fields;
}

Value Value::null() { return Value(Kind::kNull, std::monostate{}); }
Value Value::boolean(bool value) { return Value(Kind::kBoolean, value); }
Value Value::integer(std::int64_t value) { return Value(Kind::kInteger, value); }
Value Value::real(double value) { return Value(Kind::kReal, value); }
Value Value::string(std::string value) { return Value(Kind::kString, std::move(value)); }
Value Value::data(Bytes value) { return Value(Kind::kData, std::move(value)); }
Value Value::array(std::vector<Value> items) { return Value(Kind::kArray, std::move(items)); }
// Shares the array's payload type, so the kind alone tells them apart; order and duplicates stay
// as passed.
Value Value::set(std::vector<Value> items) { return Value(Kind::kSet, std::move(items)); }
Value Value::dictionary(Entries entries) { return Value(Kind::kDictionary, std::move(entries)); }
Value Value::url(Url url) { return Value(Kind::kUrl, std::move(url)); }

Value Value::object(std::string className, std::vector<std::string> classes, Entries fields) {
  return Value(Kind::kObject, Object{std::move(className), std::move(classes), std::move(fields)});
}

Value Value::inlined() const& { return Value(*this).inlined(); }

Value Value::inlined() && {
  switch (kind_) {
    case Kind::kBoolean:
    case Kind::kInteger:
    case Kind::kReal:
    case Kind::kString:
    case Kind::kData:
      inline_ = true;
      break;
    default:
      break;
  }
  return std::move(*this);
}

Value Value::asMutable() const& { return Value(*this).asMutable(); }

Value Value::asMutable() && {
  // Other kinds come back unchanged, without an error.
  if (kind_ == Kind::kArray || kind_ == Kind::kSet || kind_ == Kind::kDictionary) mutable_ = true;
  return std::move(*this);
}

bool Value::asBoolean() const { return std::get<bool>(payload_); }
std::int64_t Value::asInteger() const { return std::get<std::int64_t>(payload_); }

double Value::asReal() const {
  // Integers are accepted as reals, rounded beyond 2^53: 9007199254740993 reads as
  // 9007199254740992.
  if (kind_ == Kind::kInteger) return static_cast<double>(std::get<std::int64_t>(payload_));
  return std::get<double>(payload_);
}

const std::string& Value::asString() const& { return std::get<std::string>(payload_); }
std::string Value::asString() && { return std::move(std::get<std::string>(payload_)); }
const Bytes& Value::asData() const { return std::get<Bytes>(payload_); }
const std::vector<Value>& Value::items() const& { return std::get<std::vector<Value>>(payload_); }
std::vector<Value> Value::items() && { return std::move(std::get<std::vector<Value>>(payload_)); }
const Entries& Value::entries() const { return std::get<Entries>(payload_); }
const Url& Value::asUrl() const& { return std::get<Url>(payload_); }
Url Value::asUrl() && { return std::move(std::get<Url>(payload_)); }
const Object& Value::asObject() const& { return std::get<Object>(payload_); }
Object Value::asObject() && { return std::move(std::get<Object>(payload_)); }

// Unlike the typed accessors, this answers null instead of throwing when the kind has no named
// members.
const Value* Value::find(std::string_view key) const {
  if (kind_ == Kind::kObject) return asObject().field(key);
  if (kind_ != Kind::kDictionary) return nullptr;
  for (const auto& [name, value] : entries()) {
    if (name == key) return &value;
  }
  return nullptr;
}

bool Value::operator==(const Value& other) const {
  // The flags count too: an inlined 5 differs from a plain 5.
  if (kind_ != other.kind_ || inline_ != other.inline_ || mutable_ != other.mutable_) return false;
  // A NaN read back from an archive is the value that was written.
  if (kind_ == Kind::kReal && std::isnan(asReal()) && std::isnan(other.asReal())) return true;
  return payload_ == other.payload_;
}

}  // namespace vantrel::platform::keyed
