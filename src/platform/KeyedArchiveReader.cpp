#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <forward_list>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <unordered_map>

#include "platform/KeyedArchive.h"
#include "platform/PropertyList.h"

// Reading keyed archives, and describing any property list, from hostile
// bytes; KeyedArchiveWriter.cpp writes them.
namespace vantrel::platform::keyed {

namespace {

using plist::BinaryReader;
using plist::fail;
using plist::Failure;
using plist::Item;

Error readError(const std::string& what) {
  return {kCocoaErrorDomain, kCoderReadCorruptError,
          "The data couldn\xe2\x80\x99t be read because it isn\xe2\x80\x99t in the correct "
          "format (" +
              what + ")."};
}

// What `read` answers, handed on as it is; when the reader fails, `fallback`,
// with the error the failure stands for in `failure`: the one place where
// the reader's failures become errors.
template <typename Read, typename Result = std::invoke_result_t<Read&>>
Result readingOr(std::optional<Error>& failure, Read&& read,
                 std::type_identity_t<Result> fallback = {}) {
  try {
    return read();
  } catch (const Failure& thrown) {
    failure = readError(thrown.what);
  } catch (const std::bad_alloc&) {
    failure = readError("out of memory");
  }
  return fallback;
}

// What `read` answers, or nothing with the error its failure stands for.
template <typename Read>
auto reading(Error* error, Read&& read) -> std::optional<decltype(read())> {
  std::optional<Error> failure;
  auto result = readingOr(
      failure, [&]() -> std::optional<decltype(read())> { return read(); }, std::nullopt);
  if (failure) setError(error, *failure);
  return result;
}

// The bytes as a binary property list: as they are, or converted from XML
// when a converter is given.
std::string_view binaryForm(std::string_view bytes, const plist::XmlConverter* xml,
                            std::string& converted) {
  if (bytes.empty()) fail("the data is empty");
  if (bytes.starts_with("bplist00")) return bytes;
  if (xml == nullptr) fail("the data is not a binary property list");
  std::string problem;
  std::optional<std::string> binary = xml->binaryFromXml(bytes, problem);
  if (!binary) fail(problem);
  converted = std::move(*binary);
  return converted;
}

// ---------------------------------------------------------------------------
// Reading the object graph

// Whether an item refers to an object of the graph, and to which. A plain
// pair rather than std::optional: every member and field is asked this,
// and the compiler keeps an optional's parts in memory, where reading them
// back whole waits on their writes.
struct Reference {
  std::uint64_t uid = 0;
  bool valid = false;

  explicit operator bool() const { return valid; }
  std::uint64_t operator*() const { return uid; }
  // A reference to $null, which stands for nil.
  bool isNil() const { return valid && uid == 0; }
};

// A reference written as {"CF$UID": n}, as XML archives write them.
Reference dictionaryReference(const BinaryReader& reader, const Item& item) {
  if (item.type == Item::Type::kDictionary && item.length == 1 &&
      reader.textEquals(reader.item(reader.member(item, 0)), "CF$UID")) {
    const Item& number = reader.item(reader.value(item, 0));
    if (number.type == Item::Type::kInteger)
      return {static_cast<std::uint64_t>(reader.integer(number)), true};
  }
  return {};
}

// A reference: a binary UID, or the dictionary that stands for one in XML.
// Every member and field is asked this, so the common case stays inline.
inline Reference referenceOf(const BinaryReader& reader, const Item& item) {
  if (item.type == Item::Type::kUid) return {reader.uid(item), true};
  if (item.type != Item::Type::kDictionary) return {};
  return dictionaryReference(reader, item);
}

// The classes that are read as values of their own kind.
enum class Known { kArray, kSet, kDictionary, kUrl, kNull, kString, kData, kOther };

// What a class description says, once checked. Its names are read again
// only for objects of classes this layer leaves uninterpreted: most
// archives hold arrays, strings and URLs by the hundred.
struct ClassInfo {
  Item description;  // the "$classname" and "$classes" dictionary
  Known known;
  bool isMutable;
};

std::pair<Known, bool> knownClass(std::string_view name) {
  // Looked up for each class an archive describes: a short list, where
  // most names already differ in length.
  struct Entry {
    std::string_view name;
    Known known;
    bool isMutable;
  };
  static constexpr Entry kKnown[] = {
      {"NSArray", Known::kArray, false},
      {"NSMutableArray", Known::kArray, true},
      {"NSSet", Known::kSet, false},
      {"NSMutableSet", Known::kSet, true},
      {"NSDictionary", Known::kDictionary, false},
      {"NSMutableDictionary", Known::kDictionary, true},
      {"NSURL", Known::kUrl, false},
      {"NSNull", Known::kNull, false},
      {"NSString", Known::kString, false},
      {"NSMutableString", Known::kString, false},
      {"NSData", Known::kData, false},
      {"NSMutableData", Known::kData, false},
  };
  for (const Entry& entry : kKnown)
    if (entry.name == name) return {entry.known, entry.isMutable};
  return {Known::kOther, false};
}

// Reads the values of "$objects". Shared references are read as copies, so
// the graph is measured first and every value read is charged against the
// same budget.
class Unarchiver {
 public:
  Unarchiver(const BinaryReader& reader, const Item& objects, std::uint64_t budget)
      : reader_(reader), objects_(objects), count_(objects.length), budget_(budget) {}

  // Measures the tree that resolving `root` builds, without building it, so
  // that cycles, deep chains and hostile sharing fail at once instead of
  // after spending the budget. `layout` is what the layout check measured
  // of the graph the UIDs make, if it could.
  void measure(std::uint64_t root, const std::optional<BinaryReader::Expansion>& layout) const {
    if (root == 0) return;
    checkRange(root);
    if (layout && bounds(*layout)) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
      // The fuzzer holds the bound to its word: the measure must pass too.
      // It then forgets what it found, so that decoding goes as it would.
      try {
        classKeys_.assign(count_, kUnmeasured);
        if (!measuredInOrder(root)) plist::walkBounded(*this, root, budget_, "the object graph");
        classKeys_.clear();
      } catch (const Failure& failure) {
        std::fprintf(stderr, "bounded, yet %s\n", failure.what.c_str());
        std::abort();
      }
#endif
      return;
    }
    classKeys_.assign(count_, kUnmeasured);
    if (measuredInOrder(root)) return;
    plist::walkBounded(*this, root, budget_, "the object graph");
  }

  // The graph that the layout check measured from the top holds the tree
  // that resolving the root builds: each of its objects, and each field
  // name, is an object of that graph, reached as often. Counted as a Value
  // each, with their bytes, they bound what resolving may spend, and its
  // depth bounds the nesting: within both, the walk would find nothing.
  bool bounds(const BinaryReader::Expansion& layout) const {
    return layout.depth <= std::uint64_t{kMaxNestingDepth} + 1 &&
           layout.objects <= budget_ / sizeof(Value) &&
           layout.bytes <= budget_ - layout.objects * sizeof(Value);
  }

  // Archivers number an object before the objects it refers to, so that a
  // reference leads to a later object, or back to a value shared by
  // reference (a string, a number) that refers to nothing. Then no
  // reference can close a cycle, and one pass from the last object back to
  // the root measures each one from its members, without a walk. True when
  // the root is within the bounds and every object on the way is sound, so
  // that the walk would find nothing either; false leaves the decision to
  // the walk, which then fails or passes exactly as it would have.
  bool measuredInOrder(std::uint64_t root) const {
    struct Measure {
      std::uint64_t cost;
      std::uint64_t depth;  // objects on the longest path down from here; 0: not measured
    };
    std::vector<Measure> measures(count_);
    std::vector<std::uint64_t> children;
    std::vector<std::uint64_t> none;
    // Enough for the archives the app writes, so that they measure without
    // growing it.
    children.reserve(256);
    try {
      for (std::uint64_t uid = count_ - 1; uid >= root; --uid) {
        children.clear();
        Measure measure{expand(uid, children), 1};
        for (const std::uint64_t child : children) {
          if (child <= uid && measures[child].depth == 0) {
            if (child == uid) return false;
            const std::uint64_t cost = expand(child, none);
            if (!none.empty()) return false;
            measures[child] = {cost, 1};
          }
          measure.cost += measures[child].cost;
          measure.depth = std::max(measure.depth, measures[child].depth + 1);
          // Checked at every step, so that the sums cannot overflow.
          if (measure.cost > budget_) return false;
        }
        if (measure.depth > std::uint64_t{kMaxNestingDepth} + 1) return false;
        measures[uid] = measure;
      }
    } catch (const Failure&) {
      return false;
    }
    return true;
  }

  Value resolve(std::uint64_t uid, int depth) {
    if (uid == 0) return Value::nil();
    return decode(uid, depth);
  }

  // The value of a field of an object at `depth`, whose stored item, as
  // fields() gives it, is `item`: a reference resolved, or a scalar stored
  // inline.
  Value fieldValue(const Item& item, int depth) {
    if (const Reference reference = referenceOf(item)) {
      return resolve(*reference, depth + 1);
    }
    return scalar(item).inlined();
  }

  // The members of an array in a field that are URLs or strings, as text,
  // read as decoding reads them, without building values for them; other
  // members are decoded and left out. Nothing when the field holds no
  // array.
  std::optional<std::vector<std::string>> fieldTexts(const Item& item, int depth) {
    const Reference reference = referenceOf(item);
    if (!reference || *reference == 0) {
      fieldValue(item, depth);
      return std::nullopt;
    }
    const Node array = node(*reference, depth + 1);
    if (!array.info || array.info->known != Known::kArray) {
      decode(array, depth + 1);
      return std::nullopt;
    }
    const Item list = memberList(array.item, "NS.objects", array.uid);
    std::vector<std::string> texts;
    texts.reserve(list.length);
    for (std::uint64_t i = 0; i < list.length; ++i) {
      const Node member = node(memberAt(list, i, array.uid), depth + 2);
      if (member.info && member.info->known == Known::kUrl) {
        texts.push_back(urlText(member.item, depth + 2, member.uid));
      } else if (std::optional<std::string> text = textOf(member, depth + 2)) {
        texts.push_back(std::move(*text));
      }
    }
    return texts;
  }

  // The JSON form of what a field holds, as toJson() gives it, built without
  // building the value first. Nothing when toJson() would refuse the value,
  // which is then decoded all the same, so that a malformed one fails as
  // decoding fails.
  std::optional<nlohmann::json> fieldJson(const Item& item, int depth) {
    const Reference reference = referenceOf(item);
    if (!reference) return toJson(fieldValue(item, depth), nullptr);
    if (*reference == 0) return std::nullopt;
    return json(node(*reference, depth + 1), depth + 1);
  }

  // The graph as plist::walkBounded sees it.
  std::uint64_t size() const { return count_; }
  std::string name(std::uint64_t uid) const { return "object " + std::to_string(uid); }

  // An object's own size and the objects it refers to, as resolving follows
  // them: members of its fields and of the arrays in its fields, not $class.
  std::uint64_t expand(std::uint64_t uid, std::vector<std::uint64_t>& children) const {
    const Item& node = at(uid);
    std::uint64_t cost = sizeof(Value);
    if (node.isText() || node.type == Item::Type::kData) cost += node.length;
    if (node.type != Item::Type::kDictionary || referenceOf(node)) return cost;
    classKeys_[uid] = kNoClass;
    const auto add = [&](const Item& item) {
      const Reference reference = referenceOf(item);
      if (!reference || *reference == 0) return;
      checkRange(*reference);
      children.push_back(*reference);
    };
    for (std::uint64_t i = 0; i < node.length; ++i) {
      const Item& key = reader_.item(reader_.member(node, i));
      if (reader_.textEquals(key, "$class")) {
        if (classKeys_[uid] == kNoClass) classKeys_[uid] = i;
        continue;
      }
      cost += key.length;
      const Item& item = reader_.item(reader_.value(node, i));
      if (item.type == Item::Type::kArray) {
        for (std::uint64_t k = 0; k < item.length; ++k) add(reader_.item(reader_.member(item, k)));
      } else {
        add(item);
      }
    }
    return cost;
  }

  // An object of "$objects" as decoding finds it: a plain value, or the
  // dictionary of an object of a class.
  struct Node {
    std::uint64_t uid;
    Item item;
    const ClassInfo* info;  // null for a plain value
  };

  // The object at `uid` (not nil), its class looked up and checked as
  // decoding checks it.
  Node node(std::uint64_t uid, int depth) {
    checkRange(uid);
    if (depth > kMaxNestingDepth) fail("the object graph is nested too deeply");
    const Item& item = at(uid);
    if (isScalar(item)) return {uid, item, nullptr};
    if (item.type != Item::Type::kDictionary || referenceOf(item)) failAt(uid, "is not an object");
    const Item* classItem = classField(item, uid);
    const Reference classUid = classItem ? referenceOf(*classItem) : Reference{};
    if (!classUid) failAt(uid, "has no $class");
    const ClassInfo& info = classAt(*classUid);
    charge(0);
    return {uid, item, &info};
  }

  // A field of an object as it is stored.
  struct Field {
    std::string_view name;
    Item value;
  };

  // The fields of an object of a class (not "$class"), their names read and
  // checked, without decoding their values: no name given twice, no field
  // an inline container. Names not stored as ASCII are converted into
  // `converted`.
  std::vector<Field> fields(const Node& found, std::forward_list<std::string>& converted) {
    std::vector<Field> result;
    result.reserve(found.item.length);
    for (std::uint64_t i = 0; i < found.item.length; ++i) {
      const Item& keyItem = reader_.item(reader_.member(found.item, i));
      if (reader_.textEquals(keyItem, "$class")) continue;
      std::string_view name;
      if (keyItem.type == Item::Type::kAscii) {
        name = reader_.ascii(keyItem);
      } else {
        name = converted.emplace_front(reader_.text(keyItem));
      }
      const Item& value = reader_.item(reader_.value(found.item, i));
      if (!referenceOf(value) && !isScalar(value))
        failAt(found.uid, "has an inline container in field " + std::string(name));
      result.push_back({name, value});
    }
    // A binary dictionary may give a key twice, which no object has; the
    // failure names the first such name by length, then text. By length
    // first: most names differ in length, which spares comparing their
    // characters.
    const auto before = [](std::string_view a, std::string_view b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    std::optional<std::string_view> twice;
    if (result.size() <= kFieldsComparedInPairs) {
      // Few enough to compare in pairs, without a sorted copy.
      for (std::size_t i = 1; i < result.size(); ++i) {
        const std::string_view name = result[i].name;
        for (std::size_t j = 0; j < i; ++j)
          if (result[j].name.size() == name.size() && result[j].name == name &&
              (!twice || before(name, *twice)))
            twice = name;
      }
    } else {
      std::vector<std::string_view> names;
      names.reserve(result.size());
      for (const Field& field : result) names.push_back(field.name);
      std::sort(names.begin(), names.end(), before);
      if (const auto same = std::adjacent_find(names.begin(), names.end()); same != names.end())
        twice = *same;
    }
    if (twice) failAt(found.uid, "has the field " + std::string(*twice) + " twice");
    return result;
  }

  // The names a class description gives: its class, and its classes most
  // derived first (the class alone when it lists none, as the writer
  // writes an empty list).
  std::string className(const ClassInfo& info) {
    return text(*reader_.find(info.description, "$classname"));
  }

  std::vector<std::string> classNames(const ClassInfo& info) {
    std::vector<std::string> classes;
    if (const Item* list = reader_.find(info.description, "$classes")) {
      for (std::uint64_t i = 0; i < list->length; ++i)
        classes.push_back(text(reader_.item(reader_.member(*list, i))));
    }
    if (classes.empty()) classes.push_back(className(info));
    return classes;
  }

 private:
  const Item& at(std::uint64_t uid) const { return reader_.item(reader_.member(objects_, uid)); }

  void checkRange(std::uint64_t uid) const {
    if (uid >= count_) fail("reference " + std::to_string(uid) + " is out of range");
  }

  Reference referenceOf(const Item& item) const { return keyed::referenceOf(reader_, item); }

  // The value under "$class" of an object's dictionary, or nothing: where
  // measure() found it, else looked up.
  const Item* classField(const Item& node, std::uint64_t uid) const {
    const std::uint64_t key = uid < classKeys_.size() ? classKeys_[uid] : kUnmeasured;
    if (key == kUnmeasured) return reader_.find(node, "$class");
    if (key == kNoClass) return nullptr;
    return &reader_.item(reader_.value(node, key));
  }

  void charge(std::uint64_t bytes) {
    const std::uint64_t cost = sizeof(Value) + bytes;
    if (cost > budget_ - spent_) fail("the object graph expands beyond its budget");
    spent_ += cost;
  }

  std::string text(const Item& item) {
    std::string result = reader_.text(item);
    charge(result.size());
    return result;
  }

  // Whether `item` is a plain plist value that stands for itself.
  static bool isScalar(const Item& item) {
    return item.type != Item::Type::kUid && item.type != Item::Type::kArray &&
           item.type != Item::Type::kDictionary;
  }

  // What `make` makes of an item that isScalar, handed what the item reads
  // as: a bool, a std::int64_t, a double (reals and dates), text as a
  // std::string or data as Bytes; charged as a Value with its bytes.
  template <typename Make>
  auto scalarAs(const Item& item, Make&& make) {
    switch (item.type) {
      case Item::Type::kInteger:
        charge(0);
        return make(reader_.integer(item));
      case Item::Type::kReal:
      case Item::Type::kDate:
        charge(0);
        return make(reader_.real(item));
      case Item::Type::kBoolean:
        charge(0);
        return make(reader_.boolean(item));
      case Item::Type::kData: {
        const std::string_view bytes = reader_.data(item);
        charge(bytes.size());
        return make(Bytes(bytes.begin(), bytes.end()));
      }
      default:
        return make(text(item));
    }
  }

  // The value of an item that isScalar.
  Value scalar(const Item& item) {
    return scalarAs(item, [](auto read) {
      using Read = decltype(read);
      if constexpr (std::is_same_v<Read, bool>) return Value::boolean(read);
      if constexpr (std::is_same_v<Read, std::int64_t>) return Value::integer(read);
      if constexpr (std::is_same_v<Read, double>) return Value::real(read);
      if constexpr (std::is_same_v<Read, std::string>) return Value::string(std::move(read));
      if constexpr (std::is_same_v<Read, Bytes>) return Value::data(std::move(read));
    });
  }

  [[noreturn]] void failAt(std::uint64_t uid, const std::string& what) const {
    fail(name(uid) + " " + what);
  }

  Value decode(std::uint64_t uid, int depth) { return decode(this->node(uid, depth), depth); }

  Value decode(const Node& found, int depth) {
    if (!found.info) return scalar(found.item);
    const Item& node = found.item;
    const ClassInfo& info = *found.info;
    const std::uint64_t uid = found.uid;
    switch (info.known) {
      case Known::kArray:
      case Known::kSet: {
        std::vector<Value> items = members(node, "NS.objects", depth, uid);
        Value value = info.known == Known::kSet ? Value::set(std::move(items))
                                                : Value::array(std::move(items));
        if (info.isMutable) return std::move(value).asMutable();
        return value;
      }
      case Known::kDictionary: {
        Value value = dictionary(node, depth, uid);
        if (info.isMutable) return std::move(value).asMutable();
        return value;
      }
      case Known::kUrl:
        return Value::url(url(node, depth, uid));
      case Known::kNull:
        return Value::null();
      case Known::kString:
        return string(node, depth, uid);
      case Known::kData:
        return data(node, depth, uid);
      case Known::kOther:
        break;
    }
    return object(found, depth);
  }

  const ClassInfo& classAt(std::uint64_t uid) {
    // Objects of one class come in runs (the members of an array), so the
    // last class answers most lookups without hashing.
    if (lastClass_ != nullptr && uid == lastClassUid_) return *lastClass_;
    for (std::size_t i = 0; i < classesInPlace_; ++i)
      if (firstClasses_[i].first == uid) return remember(uid, firstClasses_[i].second);
    if (auto found = moreClasses_.find(uid); found != moreClasses_.end())
      return remember(uid, found->second);
    // Each class is described once per archive; only a failure needs its name.
    const auto where = [uid] { return "class " + std::to_string(uid); };
    if (uid == 0 || uid >= count_) fail(where() + " is out of range");
    const Item& node = at(uid);
    if (node.type != Item::Type::kDictionary) fail(where() + " is not a class description");
    const Item* name = reader_.find(node, "$classname");
    if (!name || !name->isText()) fail(where() + " has no $classname");
    if (name->length == 0) fail(where() + " has an empty $classname");
    std::string converted;
    const std::string_view className = checkedText(*name, converted);
    if (const Item* list = reader_.find(node, "$classes")) {
      if (list->type != Item::Type::kArray) fail(where() + " has a malformed $classes");
      for (std::uint64_t i = 0; i < list->length; ++i) {
        const Item& entry = reader_.item(reader_.member(*list, i));
        if (!entry.isText()) fail(where() + " has a malformed $classes");
        std::string unused;
        checkedText(entry, unused);
      }
    }
    const auto [known, isMutable] = knownClass(className);
    const ClassInfo info{node, known, isMutable};
    if (classesInPlace_ < firstClasses_.size()) {
      firstClasses_[classesInPlace_] = {uid, info};
      return remember(uid, firstClasses_[classesInPlace_++].second);
    }
    return remember(uid, moreClasses_.emplace(uid, info).first->second);
  }

  const ClassInfo& remember(std::uint64_t uid, const ClassInfo& info) {
    lastClassUid_ = uid;
    lastClass_ = &info;
    return info;
  }

  // A string of the list as text, checked as text() checks it: ASCII in
  // place, anything else converted into `converted`.
  std::string_view checkedText(const Item& item, std::string& converted) const {
    if (item.type == Item::Type::kAscii) return reader_.ascii(item);
    converted = reader_.text(item);
    return converted;
  }

  // The list of member references that an object stores under `key`.
  Item memberList(const Item& node, const char* key, std::uint64_t uid) const {
    const Item* list = reader_.find(node, key);
    if (!list || list->type != Item::Type::kArray)
      failAt(uid, std::string("has no ") + key + " array");
    return *list;
  }

  // Member `i` of such a list: a reference, and not nil.
  std::uint64_t memberAt(const Item& list, std::uint64_t i, std::uint64_t uid) const {
    const Reference member = referenceOf(reader_.item(reader_.member(list, i)));
    if (!member) failAt(uid, "has a member that is not a reference");
    if (*member == 0) failAt(uid, "holds nil");
    return *member;
  }

  std::vector<Value> members(const Item& node, const char* key, int depth, std::uint64_t uid) {
    const Item list = memberList(node, key, uid);
    std::vector<Value> result;
    result.reserve(list.length);
    for (std::uint64_t i = 0; i < list.length; ++i)
      result.push_back(resolve(memberAt(list, i, uid), depth + 1));
    return result;
  }

  // The string that an object decodes to, read without a value
  // where it is plain text; nothing when it decodes to anything else.
  std::optional<std::string> textOf(const Node& found, int depth) {
    if (!found.info && found.item.isText()) return text(found.item);
    Value value = decode(found, depth);
    if (!value.isString()) return std::nullopt;
    return std::move(value).asString();
  }

  // See json(): the JSON form of a decoded object.
  std::optional<nlohmann::json> json(const Node& found, int depth) {
    if (!found.info) {
      // As toJson() gives a scalar's value: itself, and data has none.
      return scalarAs(found.item, [](auto read) -> std::optional<nlohmann::json> {
        if constexpr (std::is_same_v<decltype(read), Bytes>)
          return std::nullopt;
        else
          return nlohmann::json(std::move(read));
      });
    }
    switch (found.info->known) {
      case Known::kArray:
      case Known::kSet: {
        const Item list = memberList(found.item, "NS.objects", found.uid);
        nlohmann::json result = nlohmann::json::array();
        bool jsonLike = true;
        for (std::uint64_t i = 0; i < list.length; ++i) {
          const Node member = node(memberAt(list, i, found.uid), depth + 1);
          std::optional<nlohmann::json> value = jsonLike ? json(member, depth + 1) : std::nullopt;
          if (value) {
            result.push_back(std::move(*value));
          } else if (jsonLike) {
            jsonLike = false;
          } else {
            decode(member, depth + 1);
          }
        }
        if (!jsonLike) return std::nullopt;
        return result;
      }
      case Known::kDictionary: {
        const Item keyList = memberList(found.item, "NS.keys", found.uid);
        std::vector<std::string> keys;
        keys.reserve(keyList.length);
        for (std::uint64_t i = 0; i < keyList.length; ++i) {
          std::optional<std::string> key =
              textOf(node(memberAt(keyList, i, found.uid), depth + 1), depth + 1);
          if (!key) failAt(found.uid, "has a key that is not a string");
          keys.push_back(std::move(*key));
        }
        const Item values = memberList(found.item, "NS.objects", found.uid);
        nlohmann::json result = nlohmann::json::object();
        auto& entries = result.get_ref<nlohmann::json::object_t&>();
        bool jsonLike = true;
        for (std::uint64_t i = 0; i < values.length; ++i) {
          const Node member = node(memberAt(values, i, found.uid), depth + 1);
          std::optional<nlohmann::json> value =
              jsonLike && i < keys.size() ? json(member, depth + 1) : std::nullopt;
          if (value) {
            // A key given twice keeps its last value, as toJson() keeps it.
            // Our archiver writes a dictionary's keys in order, so the end
            // is where each goes; any other order is read right all the same.
            entries.insert_or_assign(entries.end(), std::move(keys[i]), std::move(*value));
          } else if (jsonLike && i < keys.size()) {
            jsonLike = false;
          } else {
            decode(member, depth + 1);
          }
        }
        if (values.length != keys.size()) failAt(found.uid, "has as many keys as values");
        if (!jsonLike) return std::nullopt;
        return result;
      }
      case Known::kNull:
        return nullptr;
      case Known::kString:
        return string(found.item, depth, found.uid).asString();
      default:
        decode(found, depth);
        return std::nullopt;
    }
  }

  Value dictionary(const Item& node, int depth, std::uint64_t uid) {
    std::vector<Value> keys = members(node, "NS.keys", depth, uid);
    std::vector<Value> values = members(node, "NS.objects", depth, uid);
    if (keys.size() != values.size()) failAt(uid, "has as many keys as values");
    Entries entries;
    entries.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!keys[i].isString()) failAt(uid, "has a key that is not a string");
      entries.emplace_back(std::move(keys[i]).asString(), std::move(values[i]));
    }
    return Value::dictionary(std::move(entries));
  }

  // A member that is either a reference or, as Foundation writes some, inline.
  Value member(const Item& node, const char* key, int depth, std::uint64_t uid) {
    const Item* item = reader_.find(node, key);
    if (!item) failAt(uid, std::string("has no ") + key);
    return memberValue(*item, key, depth, uid);
  }

  // The same, of the member's stored item.
  Value memberValue(const Item& item, const char* key, int depth, std::uint64_t uid) {
    if (const Reference reference = referenceOf(item)) {
      return resolve(*reference, depth + 1);
    }
    if (isScalar(item)) return scalar(item);
    failAt(uid, std::string("has a malformed ") + key);
  }

  Url url(const Item& node, int depth, std::uint64_t uid) {
    Value base;
    if (const Item* item = reader_.find(node, "NS.base"))
      base = memberValue(*item, "NS.base", depth, uid);
    std::string relative = relativeText(node, depth, uid);
    if (base.isNil()) return Url(std::move(relative));
    if (!base.isUrl()) failAt(uid, "has a base that is not a URL");
    return Url(std::move(relative), base.asUrl());
  }

  // What url(node).absoluteString() gives, without the URL where it has no
  // base, as most have none.
  std::string urlText(const Item& node, int depth, std::uint64_t uid) {
    const Item* base = reader_.find(node, "NS.base");
    if (base && !referenceOf(*base).isNil()) return url(node, depth, uid).absoluteString();
    return relativeText(node, depth, uid);
  }

  std::string relativeText(const Item& node, int depth, std::uint64_t uid) {
    const Item* item = reader_.find(node, "NS.relative");
    if (!item) failAt(uid, "has no NS.relative");
    const Reference reference = referenceOf(*item);
    std::optional<std::string> text;
    if (reference && *reference != 0) {
      text = textOf(this->node(*reference, depth + 1), depth + 1);
    } else if (Value value = memberValue(*item, "NS.relative", depth, uid); value.isString()) {
      text = std::move(value).asString();
    }
    if (!text) failAt(uid, "has a relative part that is not a string");
    return std::move(*text);
  }

  Value string(const Item& node, int depth, std::uint64_t uid) {
    if (!reader_.find(node, "NS.string") && reader_.find(node, "NS.bytes")) {
      Value bytes = member(node, "NS.bytes", depth, uid);
      if (!bytes.isData()) failAt(uid, "has malformed NS.bytes");
      std::string result(bytes.asData().begin(), bytes.asData().end());
      plist::checkText(result);
      return Value::string(std::move(result));
    }
    Value value = member(node, "NS.string", depth, uid);
    if (!value.isString()) failAt(uid, "has an NS.string that is not a string");
    return value;
  }

  Value data(const Item& node, int depth, std::uint64_t uid) {
    Value value = member(node, "NS.data", depth, uid);
    if (!value.isData()) failAt(uid, "has an NS.data that is not data");
    return value;
  }

  Value object(const Node& found, int depth) {
    std::forward_list<std::string> converted;
    Entries entries;
    for (const Field& field : fields(found, converted)) {
      charge(field.name.size());
      entries.emplace_back(field.name, fieldValue(field.value, depth));
    }
    return Value::object(className(*found.info), classNames(*found.info), std::move(entries));
  }

  const BinaryReader& reader_;
  const Item objects_;
  const std::uint64_t count_;
  // An archive describes a few classes, kept in place; a hostile one may
  // describe many more, which go to the map. Neither moves what it holds,
  // so the last one found can be kept.
  std::array<std::pair<std::uint64_t, ClassInfo>, 8> firstClasses_{};
  std::size_t classesInPlace_ = 0;
  std::unordered_map<std::uint64_t, ClassInfo> moreClasses_;
  std::uint64_t lastClassUid_ = 0;
  const ClassInfo* lastClass_ = nullptr;
  const std::uint64_t budget_;
  std::uint64_t spent_ = 0;
  // Up to this many fields, an object's names are compared in pairs.
  static constexpr std::size_t kFieldsComparedInPairs = 32;
  // Per object that measure() expanded, the position of its first "$class"
  // key, so that decoding does not search for it again.
  static constexpr std::uint64_t kUnmeasured = ~std::uint64_t{0};
  static constexpr std::uint64_t kNoClass = kUnmeasured - 1;
  mutable std::vector<std::uint64_t> classKeys_;
};

// Where an archive's object graph starts: "$objects" and the root's
// reference in it, the layout checked.
struct Graph {
  Item objects;
  std::uint64_t root;
  std::optional<BinaryReader::Expansion> layout;  // as checkLayout measured it
};

Graph graphOf(const BinaryReader& reader, std::uint64_t budget) {
  const std::optional<BinaryReader::Expansion> layout = reader.checkLayout(budget, "$objects");
  const Item& top = reader.item(reader.top());
  if (top.type != Item::Type::kDictionary) fail("the property list is not a dictionary");
  const Item* archiver = reader.find(top, "$archiver");
  if (!archiver || !reader.textEquals(*archiver, "NSKeyedArchiver")) {
    fail("$archiver is not NSKeyedArchiver");
  }
  const Item* pointer = reader.find(top, "$top");
  if (!pointer || pointer->type != Item::Type::kDictionary) fail("$top is missing");
  const Item* rootItem = reader.find(*pointer, "root");
  const Reference root = rootItem ? referenceOf(reader, *rootItem) : Reference{};
  if (!root) fail("$top has no root reference");
  const Item* objects = reader.find(top, "$objects");
  if (!objects || objects->type != Item::Type::kArray || objects->length == 0) {
    fail("$objects is missing");
  }
  if (!reader.textEquals(reader.item(reader.member(*objects, 0)), "$null")) {
    fail("$objects does not start with $null");
  }
  return {*objects, *root, layout};
}

Value unarchiveBinary(const BinaryReader& reader, std::uint64_t budget) {
  const Graph graph = graphOf(reader, budget);
  Unarchiver unarchiver(reader, graph.objects, budget);
  unarchiver.measure(graph.root, graph.layout);
  return unarchiver.resolve(graph.root, 0);
}

// The strings of an archive laid out as Foundation writes an array of plain
// strings, read in place without building values: large string arrays are
// read whole at every launch. Nothing when the archive is laid out any other
// way (for unarchiveBinary to read) or its strings would take more than
// half the budget. The layout has been checked.
std::optional<std::vector<std::string>> plainStringArray(const BinaryReader& reader,
                                                         std::uint64_t budget) {
  const auto field = [&](const Item& dictionary, std::string_view key) -> const Item* {
    if (dictionary.type != Item::Type::kDictionary) return nullptr;
    return reader.find(dictionary, key);
  };
  const Item& top = reader.item(reader.top());
  const Item* archiver = field(top, "$archiver");
  const Item* pointer = field(top, "$top");
  const Item* rootItem = pointer ? field(*pointer, "root") : nullptr;
  const Item* objects = field(top, "$objects");
  if (!archiver || !reader.textEquals(*archiver, "NSKeyedArchiver") || !rootItem ||
      rootItem->type != Item::Type::kUid || !objects || objects->type != Item::Type::kArray ||
      objects->length == 0 || !reader.textEquals(reader.item(reader.member(*objects, 0)), "$null"))
    return std::nullopt;
  // A reference to an object other than $null, or nothing.
  const auto object = [&](const Item* reference) -> const Item* {
    if (!reference || reference->type != Item::Type::kUid) return nullptr;
    const std::uint64_t uid = reader.uid(*reference);
    if (uid == 0 || uid >= objects->length) return nullptr;
    return &reader.item(reader.member(*objects, uid));
  };
  const Item* array = object(rootItem);
  if (!array || array->type != Item::Type::kDictionary || array->length != 2) return std::nullopt;
  const Item* description = object(field(*array, "$class"));
  const Item* members = field(*array, "NS.objects");
  if (!description || !members || members->type != Item::Type::kArray) return std::nullopt;
  const Item* className = field(*description, "$classname");
  const Item* classes = field(*description, "$classes");
  if (!className || !(reader.textEquals(*className, "NSArray") ||
                      reader.textEquals(*className, "NSMutableArray")))
    return std::nullopt;
  if (classes) {
    if (classes->type != Item::Type::kArray) return std::nullopt;
    for (std::uint64_t i = 0; i < classes->length; ++i)
      if (!reader.item(reader.member(*classes, i)).isText()) return std::nullopt;
  }
  std::vector<std::string> strings;
  strings.reserve(members->length);
  std::uint64_t spent = 0;
  for (std::uint64_t i = 0; i < members->length; ++i) {
    const Item* member = object(&reader.item(reader.member(*members, i)));
    if (!member || !member->isText()) return std::nullopt;
    // At most three UTF-8 bytes to a UTF-16 unit.
    spent += sizeof(Value) + member->length * 3;
    if (spent > budget / 2) return std::nullopt;
    strings.push_back(reader.text(*member));
  }
  return strings;
}

// ---------------------------------------------------------------------------
// Describing a property list

std::string hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string result;
  result.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    result += kHex[byte >> 4];
    result += kHex[byte & 0x0F];
  }
  return result;
}

// The plist below object `index`; the layout was checked, so nesting and
// expansion are bounded.
nlohmann::json describeItem(const BinaryReader& reader, std::uint64_t index, int depth) {
  if (depth > kMaxNestingDepth) fail("the property list is nested too deeply");
  const Item& item = reader.item(index);
  switch (item.type) {
    case Item::Type::kBoolean:
      return reader.boolean(item);
    case Item::Type::kInteger:
      return reader.integer(item);
    case Item::Type::kReal:
      return reader.real(item);
    case Item::Type::kDate:
      return nlohmann::json{{"$date", reader.real(item)}};
    case Item::Type::kAscii:
    case Item::Type::kUtf16:
      return reader.text(item);
    case Item::Type::kData:
      return nlohmann::json{{"$data", hex(reader.data(item))}};
    case Item::Type::kUid:
      return nlohmann::json{{"CF$UID", reader.uid(item)}};
    case Item::Type::kArray: {
      nlohmann::json result = nlohmann::json::array();
      for (std::uint64_t i = 0; i < item.length; ++i) {
        result.push_back(describeItem(reader, reader.member(item, i), depth + 1));
      }
      return result;
    }
    case Item::Type::kDictionary: {
      nlohmann::json result = nlohmann::json::object();
      for (std::uint64_t i = 0; i < item.length; ++i) {
        const std::string key = reader.text(reader.item(reader.member(item, i)));
        result[key] = describeItem(reader, reader.value(item, i), depth + 1);
      }
      return result;
    }
  }
  fail("the property list holds an object of unknown type");
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface

std::optional<Value> unarchive(std::string_view bytes, Error* error,
                               const plist::XmlConverter* xml) {
  return reading(error, [&] {
    std::string converted;
    const BinaryReader reader(binaryForm(bytes, xml, converted));
    return unarchiveBinary(reader, plist::expansionBudget(bytes.size()));
  });
}

struct ArchivedObject::State {
  State(std::string_view bytes, const plist::XmlConverter* xml)
      : reader(binaryForm(bytes, xml, converted)),
        budget(plist::expansionBudget(bytes.size())),
        graph(graphOf(reader, budget)),
        unarchiver(reader, graph.objects, budget) {}

  // A read of a field, failing as unarchive() fails: nil or nothing when
  // the field is absent, the read fails or one failed before.
  template <typename Read>
  std::invoke_result_t<Read&, const Unarchiver::Field&> read(std::string_view key, Read&& read) {
    if (failure) return {};
    const Unarchiver::Field* found = find(key);
    if (!found) return {};
    return readingOr(failure, [&] { return read(*found); });
  }

  // The field named `key`, or null. Readers mostly ask for the fields in
  // the order they were written, so the search starts after the last one
  // found; no name is given twice, so where it starts changes no answer.
  const Unarchiver::Field* find(std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::size_t at = (next + i) % fields.size();
      if (fields[at].name == key) {
        next = at + 1;
        return &fields[at];
      }
    }
    return nullptr;
  }

  std::string converted;  // the binary form of an XML archive
  const BinaryReader reader;
  const std::uint64_t budget;
  const Graph graph;
  Unarchiver unarchiver;
  std::string className;
  std::forward_list<std::string> names;  // field names not stored as ASCII
  std::vector<Unarchiver::Field> fields;
  std::size_t next = 0;  // where find() starts
  std::optional<Error> failure;
};

ArchivedObject::ArchivedObject(std::unique_ptr<State> state) : state_(std::move(state)) {}
ArchivedObject::ArchivedObject(ArchivedObject&&) noexcept = default;
ArchivedObject& ArchivedObject::operator=(ArchivedObject&&) noexcept = default;
ArchivedObject::~ArchivedObject() = default;

std::optional<ArchivedObject> ArchivedObject::open(std::string_view bytes, Error* error,
                                                   const plist::XmlConverter* xml) {
  return reading(error, [&] {
    auto state = std::make_unique<State>(bytes, xml);
    Unarchiver& unarchiver = state->unarchiver;
    unarchiver.measure(state->graph.root, state->graph.layout);
    if (state->graph.root == 0) fail("the root is nil, not an object");
    const Unarchiver::Node root = unarchiver.node(state->graph.root, 0);
    if (!root.info || root.info->known != Known::kOther) fail("the root is not an object");
    state->className = unarchiver.className(*root.info);
    state->fields = unarchiver.fields(root, state->names);
    return ArchivedObject(std::move(state));
  });
}

const std::string& ArchivedObject::className() const { return state_->className; }

std::vector<std::string> ArchivedObject::fieldNames() const {
  std::vector<std::string> names;
  for (const auto& field : state_->fields) names.emplace_back(field.name);
  return names;
}

Value ArchivedObject::field(std::string_view key) {
  return state_->read(key, [&](const Unarchiver::Field& field) {
    return state_->unarchiver.fieldValue(field.value, 0);
  });
}

std::optional<std::vector<std::string>> ArchivedObject::texts(std::string_view key) {
  return state_->read(key, [&](const Unarchiver::Field& field) {
    return state_->unarchiver.fieldTexts(field.value, 0);
  });
}

std::optional<nlohmann::json> ArchivedObject::json(std::string_view key) {
  return state_->read(key, [&](const Unarchiver::Field& field) {
    return state_->unarchiver.fieldJson(field.value, 0);
  });
}

const std::optional<Error>& ArchivedObject::failure() const { return state_->failure; }

std::optional<std::vector<std::string>> unarchiveStringArray(std::string_view bytes, Error* error,
                                                             const plist::XmlConverter* xml) {
  return reading(error, [&] {
    std::string converted;
    const BinaryReader reader(binaryForm(bytes, xml, converted));
    const std::uint64_t budget = plist::expansionBudget(bytes.size());
    reader.checkLayout(budget);
    if (auto strings = plainStringArray(reader, budget)) return std::move(*strings);
    const Value root = unarchiveBinary(reader, budget);
    if (!root.isArray()) fail("the root is not an array");
    std::vector<std::string> strings;
    for (const Value& item : root.items())
      if (item.isString()) strings.push_back(item.asString());
    return strings;
  });
}

std::optional<nlohmann::json> describePlist(std::string_view bytes, Error* error,
                                            const plist::XmlConverter* xml) {
  return reading(error, [&] {
    std::string converted;
    const BinaryReader reader(binaryForm(bytes, xml, converted));
    reader.checkLayout(plist::expansionBudget(bytes.size()));
    return describeItem(reader, reader.top(), 0);
  });
}

}  // namespace vantrel::platform::keyed
