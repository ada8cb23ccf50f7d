#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/ArchiveLimits.h"
#include "platform/Error.h"
#include "platform/Export.h"

// Reading and writing the keyed archives that the iOS app's Foundation
// archiver produces and consumes, so that both apps can share the same files.
namespace vantrel::platform::plist {
class XmlConverter;
}

namespace vantrel::platform::keyed {

// Codes of kCocoaErrorDomain that Foundation itself reports for these cases,
// so that callers which test the code behave as they do on the phone.
inline constexpr long kCoderReadCorruptError = 4864;
inline constexpr long kCoderInvalidValueError = 4866;

class Value;

using Bytes = std::vector<std::uint8_t>;

// Keyed members in the order in which they were read or added.
using Entries = std::vector<std::pair<std::string, Value>>;

// An NSURL as the archiver stores it: a string, optionally relative to a base
// URL that is itself possibly relative.
class VANTREL_EXPORT Url {
 public:
  explicit Url(std::string relative);
  Url(std::string relative, Url base);

  const std::string& relative() const& { return relative_; }
  // Of a URL about to go: its text moved out.
  std::string relative() && { return std::move(relative_); }
  // The base URL, or null when the URL stands alone.
  const Url* base() const { return base_.get(); }
  // The text of the whole URL: the relative part alone when it has a scheme
  // or there is no base; else put after the base's host when it starts with
  // "/", or after the base's last "/".
  std::string absoluteString() const&;
  // Of a URL about to go: the same, its text moved out where it can be.
  std::string absoluteString() &&;

  bool operator==(const Url& other) const;

 private:
  std::string relative_;
  std::shared_ptr<const Url> base_;
};

// An object of a class that this layer does not interpret, kept with
// everything needed to write it back unchanged.
struct Object {
  // Name stored as "$classname", e.g. "VNTEdition".
  std::string className;
  // Names stored as "$classes", most derived first, e.g. {"VNTEdition", "NSObject"}.
  std::vector<std::string> classes;
  // The keyed fields. A field holding nil records an absent (or conditional)
  // object; inline values (see Value::inlined) were encoded with
  // encodeInt64:/encodeBool:/encodeDouble:/encodeBytes:length: rather than as objects.
  Entries fields;

  // The field named `key`, or null.
  const Value* field(std::string_view key) const;
  Value* field(std::string_view key);

  bool operator==(const Object& other) const;
};

enum class Kind {
  kNil,         // no object: "$null", a missing or conditional reference
  kNull,        // NSNull, JSON's null
  kBoolean,     // a plist boolean
  kInteger,     // a plist integer, signed 64-bit
  kReal,        // a plist real
  kString,      // NSString, UTF-8
  kData,        // NSData
  kArray,       // NSArray / NSMutableArray
  kSet,         // NSSet / NSMutableSet, in the order stored
  kDictionary,  // NSDictionary / NSMutableDictionary with string keys
  kUrl,         // NSURL
  kObject,      // any other class
};

// A value of an archive's object graph, copied by value. Shared references of
// the archive are read as separate copies.
class VANTREL_EXPORT Value {
 public:
  // Nil.
  Value() = default;

  static Value nil() { return Value(); }
  static Value null();
  static Value boolean(bool value);
  static Value integer(std::int64_t value);
  static Value real(double value);
  static Value string(std::string value);
  static Value data(Bytes value);
  static Value array(std::vector<Value> items = {});
  static Value set(std::vector<Value> items = {});
  static Value dictionary(Entries entries = {});
  static Value url(Url url);
  static Value object(std::string className, std::vector<std::string> classes, Entries fields = {});

  // A copy that an object field stores inline instead of by reference, as
  // encodeInt64:forKey: and the like do. Only booleans, integers, reals,
  // strings and data can be inline; for other kinds the copy is unchanged.
  // Outside object fields (e.g. in an array) the mark has no effect on writing.
  Value inlined() const&;
  Value inlined() &&;
  // A copy archived under the mutable class (NSMutableArray, NSMutableSet,
  // NSMutableDictionary). Only arrays, sets and dictionaries can be mutable;
  // for other kinds the copy is unchanged.
  Value asMutable() const&;
  Value asMutable() &&;

  Kind kind() const { return kind_; }
  bool isInline() const { return inline_; }
  bool isMutable() const { return mutable_; }

  bool isNil() const { return kind_ == Kind::kNil; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool isBoolean() const { return kind_ == Kind::kBoolean; }
  bool isInteger() const { return kind_ == Kind::kInteger; }
  bool isReal() const { return kind_ == Kind::kReal; }
  bool isNumber() const { return isInteger() || isReal(); }
  bool isString() const { return kind_ == Kind::kString; }
  bool isData() const { return kind_ == Kind::kData; }
  bool isArray() const { return kind_ == Kind::kArray; }
  bool isSet() const { return kind_ == Kind::kSet; }
  bool isDictionary() const { return kind_ == Kind::kDictionary; }
  bool isUrl() const { return kind_ == Kind::kUrl; }
  bool isObject() const { return kind_ == Kind::kObject; }

  // Accessors. Each requires the matching kind and throws
  // std::bad_variant_access otherwise.
  bool asBoolean() const;
  std::int64_t asInteger() const;
  // A real, or an integer converted to double.
  double asReal() const;
  const std::string& asString() const&;
  // Of a value about to go: its text moved out.
  std::string asString() &&;
  const Bytes& asData() const;
  // The members of an array or a set.
  const std::vector<Value>& items() const&;
  std::vector<Value> items() &&;
  // The entries of a dictionary.
  const Entries& entries() const;
  const Url& asUrl() const&;
  Url asUrl() &&;
  const Object& asObject() const&;
  Object asObject() &&;

  // The entry of a dictionary or the field of an object named `key`; null when
  // there is none or the value is of another kind.
  const Value* find(std::string_view key) const;

  // Equal kinds, marks (inline, mutable) and contents; reals compare with ==,
  // except that NaN equals NaN.
  bool operator==(const Value& other) const;

 private:
  using Payload = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes,
                               std::vector<Value>, Entries, Url, Object>;

  template <typename T>
  Value(Kind kind, T&& payload) : kind_(kind), payload_(std::forward<T>(payload)) {}

  Kind kind_ = Kind::kNil;
  bool inline_ = false;
  bool mutable_ = false;
  Payload payload_;
};

// Reads a keyed archive, a binary property list (or an XML one when `xml`,
// the platform's converter, is given), whose "$top" holds the object graph
// under "root".
//
// On success returns the root value (nil when the archive's root is nil).
// On failure returns nothing and, when `error` is not null, stores an error of
// kCocoaErrorDomain with code kCoderReadCorruptError whose description says
// what is wrong. Truncated, malformed and hostile input (references out of
// range, reference cycles, wrong types, nesting beyond kMaxNestingDepth,
// shared references that would expand far beyond the input's size) fails
// this way; it never crashes or runs away.
//
// Reads the classes NSArray, NSSet, NSDictionary (and their mutable
// variants), NSURL, NSNull, NSString, NSMutableString, NSData and
// NSMutableData, plain plist strings, numbers, booleans and data; any other
// class (NSDate, NSUUID, the app's own) becomes an Object. Dictionary keys must
// be strings and collections may not hold nil.
//
// Safe to call concurrently from any threads.
VANTREL_EXPORT std::optional<Value> unarchive(std::string_view bytes, Error* error,
                                              const plist::XmlConverter* xml = nullptr);

// The strings of an archive whose root is an array, in order, as unarchive()
// reads them; members of other kinds are left out. Reads an array of plain
// strings in place, without building values: for large arrays read often.
// Fails as unarchive() does, and when the root is not an array.
// Safe to call concurrently from any threads.
VANTREL_EXPORT std::optional<std::vector<std::string>> unarchiveStringArray(
    std::string_view bytes, Error* error, const plist::XmlConverter* xml = nullptr);

// The fields of an archive's root object, decoded one at a time as they are
// asked for: for records read by the thousand, where building the whole
// object first would cost more than reading its file. Opening checks the
// archive whole as unarchive() does (its layout, its object graph's size,
// depth and cycles, the root's class and field names); each field is then
// read as unarchive() reads it.
//
// A read that finds its field malformed fails, and the failure sticks: it
// and every later read answer nil or nothing, and failure() says why, as
// unarchive() would have. A field never asked for is checked only as far as
// opening checks it. `bytes` must outlive the object; one thread at a time.
class VANTREL_EXPORT ArchivedObject {
 public:
  // On success, the root object. On failure (the archive is malformed, or its
  // root is not an object of a class that this layer leaves uninterpreted)
  // returns nothing and stores an error as unarchive() does.
  static std::optional<ArchivedObject> open(std::string_view bytes, Error* error,
                                            const plist::XmlConverter* xml = nullptr);

  ArchivedObject(ArchivedObject&&) noexcept;
  ArchivedObject& operator=(ArchivedObject&&) noexcept;
  ~ArchivedObject();

  // The root's class name, e.g. "VNTEdition".
  const std::string& className() const;
  // The names of its fields in stored order, without "$class".
  std::vector<std::string> fieldNames() const;

  // Field `key` as unarchive() reads it; nil when there is none.
  Value field(std::string_view key);
  // The members of the array in field `key` that are URLs or strings, as
  // text: a URL's absoluteString(), a string as it is. Other members are
  // read and left out. Nothing when the field holds no array.
  std::optional<std::vector<std::string>> texts(std::string_view key);
  // Field `key` as toJson() gives its value, read without building the
  // value; nothing when there is no such field or toJson() would refuse it.
  std::optional<nlohmann::json> json(std::string_view key);

  // Why the first read that failed did, if one did.
  const std::optional<Error>& failure() const;

 private:
  struct State;
  explicit ArchivedObject(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Writes `root` as a binary keyed archive laid out as Foundation's archiver
// lays it out: "$objects" starts with "$null", the root follows at index 1,
// each object's members are written before its class description, class
// descriptions, equal strings, equal numbers and NSNull are stored once and
// shared by reference.
//
// On success returns the bytes of the binary property list.
// On failure returns nothing and, when `error` is not null, stores an error of
// kCocoaErrorDomain with code kCoderInvalidValueError: nil inside an array, a
// set or a dictionary, a string that is not UTF-8 or contains a NUL character,
// an object without a class name, with a field named "$class" or with two
// fields of the same name, nesting beyond kMaxNestingDepth.
//
// Safe to call concurrently from any threads.
VANTREL_EXPORT std::optional<std::string> archive(const Value& root, Error* error);

// Writes the array of `strings` exactly as archive() writes
// Value::array of those strings, without copying them into values first:
// for large arrays written often. Fails as archive() does.
// Safe to call concurrently from any threads.
VANTREL_EXPORT std::optional<std::string> archiveStringArray(
    std::span<const std::string_view> strings, Error* error);
VANTREL_EXPORT std::optional<std::string> archiveStringArray(
    const std::vector<std::string>& strings, Error* error);

// The raw structure of a property list (binary, or XML with `xml`) as JSON, to look at or compare
// archives without interpreting them: dictionaries become objects, arrays arrays, references
// {"CF$UID": n} (as in XML archives), data {"$data": "<hex>"}, dates {"$date": seconds since 2001}.
//
// On success returns the JSON. On failure (the bytes are not a property list,
// or one nested deeper than kMaxNestingDepth) returns nothing and stores an
// error as unarchive does. Safe to call concurrently from any threads.
VANTREL_EXPORT std::optional<nlohmann::json> describePlist(
    std::string_view bytes, Error* error, const plist::XmlConverter* xml = nullptr);

// The JSON form of a JSON-like value: NSNull is null, dictionaries are objects,
// arrays and sets are arrays, and booleans, integers, reals and strings are
// themselves (inline marks are ignored).
//
// On success returns the JSON. Fails (nothing, and an error of
// kCocoaErrorDomain with code kCoderInvalidValueError) when the value holds
// nil, data, a URL or an Object, or nests beyond kMaxNestingDepth.
// Safe to call concurrently from any threads.
VANTREL_EXPORT std::optional<nlohmann::json> toJson(const Value& value, Error* error);

// The value of a JSON document: null is NSNull, objects are dictionaries (with
// keys in the order nlohmann::json keeps them, i.e. sorted), arrays are
// arrays; integers beyond the signed 64-bit range become reals and binary
// values become data.
//
// Fails as toJson does for nesting beyond kMaxNestingDepth.
// Safe to call concurrently from any threads.
VANTREL_EXPORT std::optional<Value> fromJson(const nlohmann::json& json, Error* error);

}  // namespace vantrel::platform::keyed
