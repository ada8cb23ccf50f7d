/*
 * Turns a Value tree into the bytes of an NSKeyedArchiver binary property list, and converts
 * Values to and from nlohmann::json. Archiver walks the tree depth first and appends each object
 * to one flat list; an object's position in that list is its UID, and objects refer to each other
 * by UID. The root is encoded first, and the object list and the trailer are written last, so
 * nothing may be appended after that. Arrays of strings try a direct writer first and fall back to
 * Archiver when it declines. Deep nesting, nil inside a collection and similar failures are thrown
 * as Failure and become an Error with an empty optional at the public functions.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "platform/KeyedArchive.h"
#include "platform/PropertyList.h"

// Writing keyed archives, and converting values to and from JSON, whose
// failures read as the archiver's; KeyedArchiveReader.cpp reads them.
namespace vantrel::platform::keyed {

namespace {

using plist::BinaryWriter;
using plist::fail;
using plist::Failure;

// Wraps a reason in a Cocoa coder error: "a set holds nil" reads as "The value couldn’t be
// archived (a set holds nil)." The JSON functions use it in both directions, so a failed fromJson
// also speaks of archiving.
Error writeError(const std::string& what) {
  return {kCocoaErrorDomain, kCoderInvalidValueError,
          "The value couldn\xe2\x80\x99t be archived (" + what + ")."};
}

// ---------------------------------------------------------------------------
// Writing

const std::vector<std::string>& classesFor(Kind kind, bool isMutable) {
  // Each list runs from the concrete class to the root class. fill takes the front entry as the
  // class name, so the order matters. The lists are static because callers receive references to
  // them.
  static const std::vector<std::string> array{"NSArray", "NSObject"};
  static const std::vector<std::string> mutableArray{"NSMutableArray", "NSArray", "NSObject"};
  static const std::vector<std::string> set{"NSSet", "NSObject"};
  static const std::vector<std::string> mutableSet{"NSMutableSet", "NSSet", "NSObject"};
  static const std::vector<std::string> dictionary{"NSDictionary", "NSObject"};
  static const std::vector<std::string> mutableDictionary{"NSMutableDictionary", "NSDictionary",
                                                          "NSObject"};
  static const std::vector<std::string> url{"NSURL", "NSObject"};
  static const std::vector<std::string> null{"NSNull", "NSObject"};
  // Callers pass only array, set, dictionary, URL and null kinds, so the default stands for null.
  // A new kind needs its own case here, or it would be archived as NSNull. Mutability is ignored
  // for URLs and null.
  switch (kind) {
    case Kind::kArray:
      return isMutable ? mutableArray : array;
    case Kind::kSet:
      return isMutable ? mutableSet : set;
    case Kind::kDictionary:
      return isMutable ? mutableDictionary : dictionary;
    case Kind::kUrl:
      return url;
    default:
      return null;
  }
}

// Two kinds of number meet here: an Index names an object inside the property list writer, while a
// UID is a position in objects_. Only plist_.uid() turns a UID into something that can be stored
// as a reference. An instance builds one archive, since its tables describe the objects already
// written.
class Archiver {
 public:
  using Index = BinaryWriter::Index;

  // Slot 0 holds "$null", so UID 0 means nil throughout: for a nil root, a nil object field or a
  // URL without a base. It also lets null_ use 0 for "not written yet".
  Archiver() { objects_.push_back(plist_.string("$null")); }

  // Builds the whole archive around `root` and returns its bytes.
  std::string finish(const Value& root) { return finishWithRoot(encode(root, 0)); }

  // The same for an array of strings, read in place.
  std::string finishStringArray(std::span<const std::string_view> strings) {
    // The callback returns the Index of a reference, not the bare UID, because encodeArray puts
    // its results straight into the member array.
    return finishWithRoot(encodeArray(Kind::kArray, false, strings.size(), [&](std::size_t i) {
      return plist_.uid(uniqueString(strings[i]));
    }));
  }

 private:
  using Fields = std::vector<std::pair<Index, Index>>;

  // Writes the object list and the top dictionary. It must run after all encoding, because
  // objects_ is copied into the list here and a later append would be left out. For a nil root,
  // rootUid is 0 and the list holds just "$null".
  std::string finishWithRoot(std::uint64_t rootUid) {
    const Index objects = plist_.array(objects_);
    const Index pointer = plist_.dictionary({{plist_.string("root"), plist_.uid(rootUid)}});
    const Index top = plist_.dictionary({
        {plist_.string("$archiver"), plist_.string("NSKeyedArchiver")},
        {plist_.string("$objects"), objects},
        {plist_.string("$top"), pointer},
        {plist_.string("$version"), plist_.integer(100000)},
    });
    return plist_.finish(top);
  }

  // Returns the new object's UID. The first append after construction gives 1, because "$null"
  // already fills slot 0.
  std::uint64_t append(Index object) {
    objects_.push_back(object);
    return objects_.size() - 1;
  }

  // Foundation writes an object's members before its class description, so
  // the object's slot is taken first and filled in afterwards.
  std::uint64_t reserve() { return append(0); }

  // Adds the field `key` to `fields`. Its value, an argument, is written
  // before its name: the writer's order does not hang on the order in
  // which a compiler evaluates arguments.
  void addField(Fields& fields, std::string_view key, Index value) {
    // The order of the entries in `fields` is the order of the keys in the finished dictionary.
    fields.emplace_back(plist_.string(key), value);
  }

  void fill(std::uint64_t uid, Fields fields, Kind kind, bool isMutable) {
    const auto& classes = classesFor(kind, isMutable);
    fill(uid, std::move(fields), classes.front(), classes);
  }

  // Completes a slot taken with reserve(). The class description may itself be appended here, so
  // it gets a higher UID than the object's members, and "$class" comes last among the fields.
  // Until this runs, the slot holds the placeholder 0, which is no reference to "$null" but an
  // unfinished entry.
  void fill(std::uint64_t uid, Fields fields, const std::string& name,
            const std::vector<std::string>& classes) {
    addField(fields, "$class", plist_.uid(classReference(name, classes)));
    objects_[uid] = plist_.dictionary(fields);
  }

  // Returns the UID of a class description, writing it at first use. The key is the name together
  // with the whole class list, so two objects with the same class name but different lists get
  // separate descriptions.
  std::uint64_t classReference(const std::string& name, const std::vector<std::string>& classes) {
    auto key = std::make_pair(name, classes);
    auto found = classes_.find(key);
    if (found == classes_.end()) {
      const Index className = plist_.string(name);
      std::vector<Index> list;
      for (const std::string& entry : classes) list.push_back(plist_.string(entry));
      const Index description = plist_.dictionary({
          {plist_.string("$classes"), plist_.array(list)},
          {plist_.string("$classname"), className},
      });
      found = classes_.emplace(std::move(key), append(description)).first;
    }
    return found->second;
  }

  // Numbers and strings are stored once, as Foundation stores a repeated
  // string or (tagged) number once.
  std::uint64_t unique(const Value& value) {
    // The prefix keeps kinds apart: integer 1 is "i1", true is "t" and real 1.0 is
    // "r4607182418800017408", so none of them shares a slot with another.
    std::string key;
    switch (value.kind()) {
      case Kind::kString:
        return uniqueString(value.asString());
      case Kind::kInteger:
        key = "i" + std::to_string(value.asInteger());
        break;
      case Kind::kBoolean:
        key = value.asBoolean() ? "t" : "f";
        break;
      default: {
        const double real = value.asReal();
        // Reals are compared by their bits, not by value. 0.0 and -0.0 therefore stay separate
        // objects, and a NaN matches an earlier NaN with the same bits, which == would never do.
        std::uint64_t bits;
        std::memcpy(&bits, &real, sizeof bits);
        key = "r" + std::to_string(bits);
      }
    }
    auto found = scalars_.find(key);
    if (found != scalars_.end()) return found->second;
    const std::uint64_t uid = append(scalar(value));
    scalars_.emplace(std::move(key), uid);
    return uid;
  }

  // `text` lives in the value being archived, which outlives the archiver.
  std::uint64_t uniqueString(std::string_view text) {
    // String values, dictionary keys and URL parts share this table, so a key "a" and a value "a"
    // get one UID. The constructor's "$null" is not in it: a caller's string "$null" gets its own
    // slot and is not taken for nil.
    auto found = strings_.find(text);
    if (found != strings_.end()) return found->second;
    const std::uint64_t uid = append(plist_.stringInPlace(text));
    strings_.emplace(text, uid);
    return uid;
  }

  // Writes a bare property list object and returns its Index without giving it a UID. The caller
  // either appends it to the object list or places it directly in an object's field.
  Index scalar(const Value& value) {
    switch (value.kind()) {
      case Kind::kString:
        return plist_.string(value.asString());
      case Kind::kInteger:
        return plist_.integer(value.asInteger());
      case Kind::kBoolean:
        return plist_.boolean(value.asBoolean());
      case Kind::kReal:
        return plist_.real(value.asReal());
      default: {
        const Bytes& bytes = value.asData();
        return plist_.data({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      }
    }
  }

  // Collections refuse nil, since it would otherwise become a reference to slot 0. Object fields
  // do not pass through here and may hold nil.
  Index referenceTo(const Value& value, int depth, const char* container) {
    if (value.isNil()) fail(std::string("a ") + container + " holds nil");
    return plist_.uid(encode(value, depth + 1));
  }

  // Writes a URL and, recursively, its base. For a URL with one base, the URL takes UID 1, the
  // base 2, the base's text 3, the class description 4 and the URL's own text 5; both URLs then
  // refer to description 4. URLs are not uniqued, so a repeated one is written again.
  std::uint64_t encodeUrl(const Url& url, int depth) {
    if (depth > kMaxNestingDepth) fail("the value is nested too deeply");
    const std::uint64_t uid = reserve();
    const std::uint64_t base = url.base() != nullptr ? encodeUrl(*url.base(), depth + 1) : 0;
    Fields fields;
    addField(fields, "NS.base", plist_.uid(base));
    addField(fields, "NS.relative", plist_.uid(uniqueString(url.relative())));
    fill(uid, std::move(fields), Kind::kUrl, false);
    return uid;
  }

  // An array or a set of `count` members; `member(i)` encodes the i-th.
  template <class EncodeMember>
  std::uint64_t encodeArray(Kind kind, bool isMutable, std::size_t count, EncodeMember member) {
    // The array's UID precedes those of its members. For ["a", "a"] the array is 1, the string 2
    // and the class description 3, and both members refer to 2.
    const std::uint64_t uid = reserve();
    std::vector<Index> members;
    members.reserve(count);
    for (std::size_t i = 0; i < count; ++i) members.push_back(member(i));
    Fields fields;
    addField(fields, "NS.objects", plist_.array(members));
    fill(uid, std::move(fields), kind, isMutable);
    return uid;
  }

  // Returns the UID of `value`, appending whatever it needs. The root has depth 0 and a value at
  // exactly kMaxNestingDepth is still accepted; the limit bounds the recursion.
  std::uint64_t encode(const Value& value, int depth) {
    if (depth > kMaxNestingDepth) fail("the value is nested too deeply");
    switch (value.kind()) {
      case Kind::kNil:
        return 0;
      case Kind::kString:
      case Kind::kInteger:
      case Kind::kBoolean:
      case Kind::kReal:
        return unique(value);
      // Data is not uniqued: two equal blobs take two slots.
      case Kind::kData:
        return append(scalar(value));
      case Kind::kNull: {
        // NSNull is a singleton, so every occurrence is the same object.
        if (null_ != 0) return null_;
        // null_ is set before fill, and later occurrences return it at once. The object has no
        // field but "$class".
        null_ = reserve();
        fill(null_, {}, Kind::kNull, false);
        return null_;
      }
      case Kind::kArray:
      case Kind::kSet: {
        const char* container = value.isSet() ? "set" : "array";
        const auto& items = value.items();
        return encodeArray(value.kind(), value.isMutable(), items.size(),
                           [&](std::size_t i) { return referenceTo(items[i], depth, container); });
      }
      case Kind::kDictionary: {
        // For {"a": 1, "b": "a"} the dictionary is 1, the keys are 2 and 3, the number is 4, the
        // second value reuses 2 and the class description is 5. Merging the two loops would change
        // this numbering.
        const std::uint64_t uid = reserve();
        // Foundation writes all the keys, then all the values.
        std::vector<Index> keys;
        std::vector<Index> objects;
        for (const auto& entry : value.entries()) {
          keys.push_back(plist_.uid(uniqueString(entry.first)));
        }
        for (const auto& entry : value.entries()) {
          objects.push_back(referenceTo(entry.second, depth, "dictionary"));
        }
        Fields fields;
        // The two lists are matched by position, so both loops must visit the entries in the same
        // order.
        addField(fields, "NS.keys", plist_.array(keys));
        addField(fields, "NS.objects", plist_.array(objects));
        fill(uid, std::move(fields), Kind::kDictionary, value.isMutable());
        return uid;
      }
      case Kind::kUrl:
        return encodeUrl(value.asUrl(), depth);
      case Kind::kObject: {
        const Object& object = value.asObject();
        // The checks run before a slot is reserved. Sorting brings equal names together, so
        // comparing neighbours finds every duplicate; only the views are sorted, and the fields
        // are still written in their given order. "$class" is refused because fill adds that key
        // itself.
        if (object.className.empty()) fail("an object has no class name");
        std::vector<std::string_view> names;
        for (const auto& entry : object.fields) names.push_back(entry.first);
        std::sort(names.begin(), names.end());
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (names[i] == "$class") fail("an object has a field named $class");
          if (i > 0 && names[i] == names[i - 1]) {
            fail("an object has two fields named " + std::string(names[i]));
          }
        }
        const std::uint64_t uid = reserve();
        Fields fields;
        for (const auto& [key, field] : object.fields) {
          // Here the name is written before the value, the reverse of addField. An inline value
          // sits in the object's dictionary itself; any other is encoded as an object of its own
          // and referred to by UID, where a nil gives UID 0.
          const Index name = plist_.string(key);
          fields.emplace_back(
              name, field.isInline() ? scalar(field) : plist_.uid(encode(field, depth + 1)));
        }
        // An object that lists no classes is described by its own class name alone.
        const std::vector<std::string> own{object.className};
        fill(uid, std::move(fields), object.className,
             object.classes.empty() ? own : object.classes);
        return uid;
      }
    }
    fail("a value has an unknown kind");
  }

  BinaryWriter plist_;
  // The Index of each archived object, with its UID as the position. Entries are filled in later
  // but never moved or removed, since UIDs already written depend on their places.
  std::vector<Index> objects_;
  // UID of the one NSNull object, or 0 while there is none.
  std::uint64_t null_ = 0;
  // Numbers and booleans by the prefixed key that unique() builds.
  std::unordered_map<std::string, std::uint64_t> scalars_;
  // The keys are views, so the texts must stay alive and unchanged while the archiver is in use.
  std::unordered_map<std::string_view, std::uint64_t> strings_;
  // An ordered map, because the standard library has no hash for a pair or a vector.
  std::map<std::pair<std::string, std::vector<std::string>>, std::uint64_t> classes_;
};

// An array of distinct strings, none of them a name the archive itself
// uses, written object by object exactly as Archiver writes it, without its
// uniquing tables and in one buffer: the tracking store writes thousands of
// records, often. Answers nothing for other arrays, which Archiver writes.
std::optional<std::string> writeDistinctStrings(std::span<const std::string_view> strings) {
  // These names are entered in the table ahead of the strings, so a string such as "root" counts
  // as a repeat and sends the array to Archiver. A name added to the output below must be added
  // here too, which also keeps textBytes right.
  static constexpr std::string_view kArchiveNames[] = {
      "$null", "NS.objects", "NSArray",         "NSObject", "$classes", "$classname", "$class",
      "root",  "$archiver",  "NSKeyedArchiver", "$objects", "$top",     "$version"};
  // The texts seen so far, by open addressing in one table: a slot holds
  // a text's position among the names and then the strings, plus one.
  const std::size_t names = std::size(kArchiveNames);
  const auto textAt = [&](std::size_t i) {
    return i < names ? kArchiveNames[i] : strings[i - names];
  };
  // The table is a power of two in size and at most half full, so a probe always meets an empty
  // slot and ends. With the 13 names, 19 strings fit in 64 slots (2 * 32 = 64), while 20 need 128.
  std::size_t slots = 64;
  while (slots < 2 * (names + strings.size())) slots *= 2;
  std::vector<std::size_t> seen(slots, 0);
  std::size_t textBytes = 0;
  for (std::size_t i = 0; i < names + strings.size(); ++i) {
    const std::string_view text = textAt(i);
    // Masking with slots - 1 equals a modulo because slots is a power of two. The probe below
    // wraps around the same way.
    std::size_t slot = std::hash<std::string_view>{}(text) & (slots - 1);
    for (; seen[slot] != 0; slot = (slot + 1) & (slots - 1))
      if (textAt(seen[slot] - 1) == text) return std::nullopt;
    // Stored plus one because 0 marks an empty slot: "$null", at position 0, is stored as 1.
    seen[slot] = i + 1;
    textBytes += text.size();
  }
  using Index = plist::SequentialWriter::Index;
  // The 22 counts the objects from memberList to top, so three strings give 1 + 6 + 22 = 29.
  // Adding or removing an object below means changing that number.
  const std::uint64_t count = strings.size();
  // "$null", each string and the reference to it, then the array's own
  // objects and the archive's.
  plist::SequentialWriter out(1 + 2 * count + 22, textBytes);
  const Index null = out.string("$null");
  // Slot 0 is "$null" and slot 1 a placeholder for the array, whose dictionary can be written only
  // after its members.
  std::vector<Index> objects{null, 0};
  objects.reserve(count + 3);
  std::vector<Index> members;
  members.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    objects.push_back(out.string(strings[i]));
    // Archive object 1 is the array; its strings follow.
    members.push_back(out.uid(i + 2));
  }
  // The order from here on repeats what encodeArray, fill, classReference and finishWithRoot do
  // for an array. A change of order there must be made here as well, or the same kind of array
  // would give different bytes depending on the path taken.
  const Index memberList = out.array(members);
  const Index membersKey = out.string("NS.objects");
  const Index className = out.string("NSArray");
  const Index superclassName = out.string("NSObject");
  const Index classesKey = out.string("$classes");
  const Index classes = out.array({className, superclassName});
  const Index classNameKey = out.string("$classname");
  const Index description = out.dictionary({{classesKey, classes}, {classNameKey, className}});
  // The class description follows the strings. With three strings, "$null" is 0, the array 1, the
  // strings 2 to 4 and the description 5, which is count + 2.
  const Index descriptionReference = out.uid(count + 2);
  const Index classKey = out.string("$class");
  objects[1] = out.dictionary({{membersKey, memberList}, {classKey, descriptionReference}});
  objects.push_back(description);
  const Index objectList = out.array(objects);
  const Index rootKey = out.string("root");
  const Index rootReference = out.uid(1);
  const Index pointer = out.dictionary({{rootKey, rootReference}});
  const Index archiverKey = out.string("$archiver");
  const Index archiver = out.string("NSKeyedArchiver");
  const Index objectsKey = out.string("$objects");
  const Index topKey = out.string("$top");
  const Index versionKey = out.string("$version");
  const Index version = out.integer(100000);
  const Index top = out.dictionary({{archiverKey, archiver},
                                    {objectsKey, objectList},
                                    {topKey, pointer},
                                    {versionKey, version}});
  return std::move(out).finish(top);
}

// ---------------------------------------------------------------------------
// JSON

nlohmann::json jsonOf(const Value& value, int depth) {
  // Sets become plain JSON arrays and mutability is dropped, so a value converted to JSON and back
  // may differ in kind. Kinds without a JSON form fail the whole conversion, however deep they
  // sit.
  if (depth > kMaxNestingDepth) fail("the value is nested too deeply");
  switch (value.kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBoolean:
      return value.asBoolean();
    case Kind::kInteger:
      return value.asInteger();
    case Kind::kReal:
      return value.asReal();
    case Kind::kString:
      return value.asString();
    case Kind::kArray:
    case Kind::kSet: {
      nlohmann::json result = nlohmann::json::array();
      for (const Value& item : value.items()) result.push_back(jsonOf(item, depth + 1));
      return result;
    }
    case Kind::kDictionary: {
      nlohmann::json result = nlohmann::json::object();
      // If a key occurs twice, the later entry replaces the earlier one.
      for (const auto& [key, item] : value.entries()) result[key] = jsonOf(item, depth + 1);
      return result;
    }
    case Kind::kNil:
      fail("nil has no JSON form");
    case Kind::kData:
      fail("data has no JSON form");
    case Kind::kUrl:
      fail("a URL has no JSON form");
    case Kind::kObject:
      fail("an archived object has no JSON form");
  }
  fail("a value has an unknown kind");
}

Value valueOf(const nlohmann::json& json, int depth) {
  if (depth > kMaxNestingDepth) fail("the JSON is nested too deeply");
  switch (json.type()) {
    case nlohmann::json::value_t::null:
      return Value::null();
    case nlohmann::json::value_t::boolean:
      return Value::boolean(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value::integer(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto number = json.get<std::uint64_t>();
      // An unsigned number too large for int64 becomes a real instead of wrapping to a negative.
      // 9223372036854775807 stays an integer; 18446744073709551615 becomes 18446744073709551616.0,
      // the nearest double.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value::real(static_cast<double>(number));
      }
      return Value::integer(static_cast<std::int64_t>(number));
    }
    case nlohmann::json::value_t::number_float:
      return Value::real(json.get<double>());
    case nlohmann::json::value_t::string:
      return Value::string(json.get<std::string>());
    case nlohmann::json::value_t::binary:
      return Value::data(Bytes(json.get_binary().begin(), json.get_binary().end()));
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      items.reserve(json.size());
      for (const auto& item : json) items.push_back(valueOf(item, depth + 1));
      return Value::array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Entries entries;
      entries.reserve(json.size());
      for (const auto& [key, item] : json.items())
        entries.emplace_back(key, valueOf(item, depth + 1));
      return Value::dictionary(std::move(entries));
    }
    // What remains is nlohmann's discarded type, the mark of a failed parse.
    default:
      fail("the JSON value is discarded");
  }
}
}  // namespace

// ---------------------------------------------------------------------------
// Interface

namespace {

// Runs one archiver to its bytes; a failure becomes the error.
template <class Finish>
std::optional<std::string> archiveWith(Finish finish, Error* error) {
  // Running out of memory is reported like any other failure, so callers see an empty optional and
  // not an exception. Other exception types pass through.
  try {
    Archiver archiver;
    return finish(archiver);
  } catch (const Failure& failure) {
    setError(error, writeError(failure.what));
  } catch (const std::bad_alloc&) {
    setError(error, writeError("out of memory"));
  }
  return std::nullopt;
}

}  // namespace

// A nil root is accepted and gives an archive whose root refers to "$null".
std::optional<std::string> archive(const Value& root, Error* error) {
  return archiveWith([&](Archiver& archiver) { return archiver.finish(root); }, error);
}

std::optional<std::string> archiveStringArray(std::span<const std::string_view> strings,
                                              Error* error) {
  return archiveWith(
      [&](Archiver& archiver) {
        // The direct writer declines before it produces any output, so the archiver starts fresh
        // in the fallback. The move hands over the bytes without copying a possibly large string.
        if (auto bytes = writeDistinctStrings(strings)) return std::move(*bytes);
        return archiver.finishStringArray(strings);
      },
      error);
}

std::optional<std::string> archiveStringArray(const std::vector<std::string>& strings,
                                              Error* error) {
  // The views borrow from `strings`, which outlives this call. Their element type selects the span
  // overload, so the function does not call itself.
  const std::vector<std::string_view> views(strings.begin(), strings.end());
  return archiveStringArray(views, error);
}

std::optional<nlohmann::json> toJson(const Value& value, Error* error) {
  try {
    return jsonOf(value, 0);
  } catch (const Failure& failure) {
    setError(error, writeError(failure.what));
  }
  return std::nullopt;
}

// JSON null succeeds and gives a null Value; an empty optional means failure.
std::optional<Value> fromJson(const nlohmann::json& json, Error* error) {
  try {
    return valueOf(json, 0);
  } catch (const Failure& failure) {
    setError(error, writeError(failure.what));
  }
  return std::nullopt;
}

}  // namespace vantrel::platform::keyed
