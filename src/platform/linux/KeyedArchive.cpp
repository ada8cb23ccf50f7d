/*
 * Converts between keyed-archive property lists and trees of Value, and between such trees and
 * JSON, with libplist doing the byte-level parsing and writing. Input passes a structural check
 * before libplist sees it; the object table is then measured, and only after that resolved into
 * values, each reference becoming its own copy. Writing runs the other way, filling one object
 * table whose slot 0 stands for nil. Helpers report a problem by throwing Failure, which the
 * interface functions at the end turn into an Error, so a caller gets a whole result or none.
 */
#include "platform/KeyedArchive.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

namespace vantrel::platform::keyed {

// ---------------------------------------------------------------------------
// Value

Url::Url(std::string relative) : relative_(std::move(relative)) {}

// The base is held through a shared pointer to const, so copies of a Url share one base chain and
// none of them can change it for the others.
Url::Url(std::string relative, Url base)
    : relative_(std::move(relative)), base_(std::make_shared<const Url>(std::move(base))) {}

// Compares the relative parts and then walks both base chains in step. The URLs are not resolved
// first, so two that lead to the same address through different bases are unequal.
bool Url::operator==(const Url& other) const {
  if (relative_ != other.relative_) return false;
  // With at least one base missing, the pointers are equal only when both are null.
  if (base_ == nullptr || other.base_ == nullptr) return base_ == other.base_;
  return *base_ == *other.base_;
}

// Searches in stored order and answers the first match, or null. The pointer leads into `fields`,
// so it is good only while that list is unchanged.
const Value* Object::field(std::string_view key) const {
  for (const auto& [name, value] : fields) {
    if (name == key) return &value;
  }
  return nullptr;
}

// The order of the classes and of the fields counts, because both are compared as sequences.
bool Object::operator==(const Object& other) const {
  return className == other.className && classes == other.classes && fields == other.fields;
}

// Each factory pairs a kind with the payload type that the accessors below expect for it. Code
// that sets one without the other would make those accessors throw.
Value Value::null() { return Value(Kind::kNull, std::monostate{}); }
Value Value::boolean(bool value) { return Value(Kind::kBoolean, value); }
Value Value::integer(std::int64_t value) { return Value(Kind::kInteger, value); }
Value Value::real(double value) { return Value(Kind::kReal, value); }
Value Value::string(std::string value) { return Value(Kind::kString, std::move(value)); }
Value Value::data(Bytes value) { return Value(Kind::kData, std::move(value)); }
Value Value::array(std::vector<Value> items) { return Value(Kind::kArray, std::move(items)); }
Value Value::set(std::vector<Value> items) { return Value(Kind::kSet, std::move(items)); }
Value Value::dictionary(Entries entries) { return Value(Kind::kDictionary, std::move(entries)); }
Value Value::url(Url url) { return Value(Kind::kUrl, std::move(url)); }

Value Value::object(std::string className, std::vector<std::string> classes, Entries fields) {
  return Value(Kind::kObject, Object{std::move(className), std::move(classes), std::move(fields)});
}

// Marks a copy of a scalar or data value to be written directly into its object's field instead of
// through a reference to the object table. Other kinds come back unchanged, since the archive has
// no inline form for them here. The archiver looks at the mark only on object fields.
Value Value::inlined() const {
  Value copy = *this;
  switch (kind_) {
    case Kind::kBoolean:
    case Kind::kInteger:
    case Kind::kReal:
    case Kind::kString:
    case Kind::kData:
      copy.inline_ = true;
      break;
    default:
      break;
  }
  return copy;
}

// The mark selects the class name written, such as NSMutableArray instead of NSArray. For kinds
// other than the three containers the copy equals the original.
Value Value::asMutable() const {
  Value copy = *this;
  if (kind_ == Kind::kArray || kind_ == Kind::kSet || kind_ == Kind::kDictionary) {
    copy.mutable_ = true;
  }
  return copy;
}

// These accessors require the matching kind: std::get throws std::bad_variant_access otherwise,
// which the interface functions below do not turn into an Error. Check the kind first.
bool Value::asBoolean() const { return std::get<bool>(payload_); }
std::int64_t Value::asInteger() const { return std::get<std::int64_t>(payload_); }

double Value::asReal() const {
  // An integer is accepted as a real, so a stored 3 reads as 3.0; above 2^53 the conversion may
  // round.
  if (kind_ == Kind::kInteger) return static_cast<double>(std::get<std::int64_t>(payload_));
  return std::get<double>(payload_);
}

const std::string& Value::asString() const { return std::get<std::string>(payload_); }
const Bytes& Value::asData() const { return std::get<Bytes>(payload_); }
const std::vector<Value>& Value::items() const { return std::get<std::vector<Value>>(payload_); }
const Entries& Value::entries() const { return std::get<Entries>(payload_); }
const Url& Value::asUrl() const { return std::get<Url>(payload_); }
const Object& Value::asObject() const { return std::get<Object>(payload_); }

// Looks up a field of an object or an entry of a dictionary, and answers null for other kinds, so
// a caller may probe a value without checking its kind first.
const Value* Value::find(std::string_view key) const {
  if (kind_ == Kind::kObject) return asObject().field(key);
  if (kind_ != Kind::kDictionary) return nullptr;
  for (const auto& [name, value] : entries()) {
    if (name == key) return &value;
  }
  return nullptr;
}

// The kind and both marks take part, so integer 1 differs from real 1.0, and a mutable array
// differs from an immutable one with the same items. Sets are compared in item order, like arrays.
bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_ || inline_ != other.inline_ || mutable_ != other.mutable_) return false;
  // A NaN read back from an archive is the value that was written.
  if (kind_ == Kind::kReal && std::isnan(asReal()) && std::isnan(other.asReal())) return true;
  return payload_ == other.payload_;
}

namespace {

// ---------------------------------------------------------------------------
// Shared helpers

// Thrown inside this file only, and turned into an Error at the interface, so
// that the many checks of a parser each take one line.
struct Failure {
  // The detail that readError or writeError places in parentheses inside the message for the
  // caller.
  std::string what;
};

[[noreturn]] void fail(std::string what) { throw Failure{std::move(what)}; }

Error readError(const std::string& what) {
  return {kCocoaErrorDomain, kCoderReadCorruptError,
          "The data couldn\xe2\x80\x99t be read because it isn\xe2\x80\x99t in the correct "
          "format (" +
              what + ")."};
}

Error writeError(const std::string& what) {
  return {kCocoaErrorDomain, kCoderInvalidValueError,
          "The value couldn\xe2\x80\x99t be archived (" + what + ")."};
}

// plist_free releases a node with everything below it, so a PlistPtr must hold only the root of a
// tree. Nodes fetched from a dictionary or an array are borrowed from that tree and must never be
// put in one.
struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Why `text` cannot travel through libplist and back to Foundation intact, or
// null when it can: libplist takes C strings, and Foundation expects Unicode.
const char* textProblem(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return "a string contains a NUL character";
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t point;
    // 0xC0 and 0xC1 could only start overlong forms and bytes above 0xF4 only code points past
    // U+10FFFF, so neither is accepted as a lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      point = c & 0x07;
    } else {
      return "a string is not valid UTF-8";
    }
    // The lead byte and `extra` more must fit: with two bytes left and extra == 2, the test 2 <= 2
    // refuses the sequence before the loop could read past the end.
    if (text.size() - i <= extra) return "a string is not valid UTF-8";
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return "a string is not valid UTF-8";
      // Each continuation byte adds six bits. For E2 80 99 the point goes from 0x2 to 0x80 and
      // then to 0x2019.
      point = (point << 6) | (next & 0x3F);
    }
    // Two-byte forms need no overlong test because the lead range already excludes them. E0 80 80
    // is caught here with point 0, and ED A0 80 as the surrogate 0xD800.
    const bool overlong = (extra == 2 && point < 0x800) || (extra == 3 && point < 0x10000);
    if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return "a string is not valid UTF-8";
    }
    i += extra + 1;
  }
  return nullptr;
}

std::string stringOf(plist_t node) {
  std::uint64_t length = 0;
  // The pointer belongs to the node, so the text is copied and nothing is freed. A node without
  // text reads as an empty string; callers check the type first where the difference matters.
  const char* text = plist_get_string_ptr(node, &length);
  return text != nullptr ? std::string(text, length) : std::string();
}

Bytes dataOf(plist_t node) {
  char* bytes = nullptr;
  std::uint64_t length = 0;
  // libplist hands out an allocated copy here, unlike the borrowed pointer in stringOf, so it has
  // to be freed after copying.
  plist_get_data_val(node, &bytes, &length);
  Bytes result(reinterpret_cast<std::uint8_t*>(bytes),
               reinterpret_cast<std::uint8_t*>(bytes) + (bytes != nullptr ? length : 0));
  std::free(bytes);
  return result;
}

std::int64_t integerOf(plist_t node) {
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  // The 64 bits are reinterpreted as signed: 0xFFFFFFFFFFFFFFFF becomes -1. scalarNode makes the
  // opposite conversion when writing, so negative numbers survive a round trip.
  return static_cast<std::int64_t>(value);
}

double realOf(plist_t node) {
  double value = 0;
  plist_get_real_val(node, &value);
  return value;
}

// Dates become seconds since 2001-01-01, the reference date of plists.
double dateOf(plist_t node) {
  std::int32_t seconds = 0;
  std::int32_t micros = 0;
  plist_get_date_val(node, &seconds, &micros);
  // 90 seconds and 500000 microseconds give 90.5.
  return seconds + micros / 1e6;
}

bool boolOf(plist_t node) {
  std::uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

// Null counts as no type at all, so the result of a failed dictionary lookup can be passed
// straight in without a separate test.
bool isType(plist_t node, plist_type type) {
  return node != nullptr && plist_get_node_type(node) == type;
}

// Calls `visit(key, value)` for each entry of a plist dictionary, in order.
template <typename Visit>
void forEachEntry(plist_t dict, Visit&& visit) {
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(dict, &iter);
  if (iter == nullptr) fail("out of memory");
  // `visit` may throw Failure, so the iterator is released by a destructor instead of by a call
  // after the loop.
  struct FreeIter {
    plist_dict_iter iter;
    ~FreeIter() { std::free(iter); }
  } guard{iter};
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, iter, &key, &value);
    // A null value marks the end of the dictionary.
    if (value == nullptr) {
      std::free(key);
      return;
    }
    // The key is copied and freed before the visit, or a throwing `visit` would leak it.
    std::string name = key != nullptr ? key : "";
    std::free(key);
    visit(name, value);
  }
}

// A reference: a binary UID, or the {"CF$UID": n} dictionary that stands for
// one in XML (libplist does not convert it).
std::optional<std::uint64_t> referenceOf(plist_t node) {
  if (isType(node, PLIST_UID)) {
    std::uint64_t value = 0;
    plist_get_uid_val(node, &value);
    return value;
  }
  // The dictionary must hold that one key alone. A dictionary with further entries is an ordinary
  // one, even if "CF$UID" is among them.
  if (isType(node, PLIST_DICT) && plist_dict_get_size(node) == 1) {
    plist_t number = plist_dict_get_item(node, "CF$UID");
    if (isType(number, PLIST_UINT)) return static_cast<std::uint64_t>(integerOf(number));
  }
  // A null node ends up here too, so a missing entry and an entry of the wrong type both read as
  // no reference.
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Parsing with the guards that libplist 2.2.0 lacks

std::uint64_t bigEndian(const unsigned char* bytes, unsigned size) {
  // The most significant byte comes first: 01 02 gives 1 * 256 + 2 = 258. The caller must have
  // checked that `size` bytes are there; up to eight fit the result.
  std::uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

// libplist aborts the process (an assertion) when asked for a key or string
// holding a NUL character, so none may reach it.
constexpr const char* kNulInString = "a string contains a NUL character";

// Integer widths that libplist reads correctly in offsets and references.
bool supportedWidth(unsigned size) {
  return size == 1 || size == 2 || size == 3 || size == 4 || size == 8;
}

// Budget of the memory that parsing may take, in bytes: generous for real
// archives, where a one-byte reference may stand for a whole node (an array of
// a million equal numbers), yet bounded for hostile ones.
std::uint64_t expansionBudget(std::size_t inputSize) {
  // A 1000-byte input gets 67108864 + 256000 = 67364864 bytes. The sum is done in 64 bits, so
  // large inputs do not wrap it.
  return (std::uint64_t{64} << 20) + std::uint64_t{256} * inputSize;
}

// Estimated memory of one node, apart from its text or bytes.
constexpr std::uint64_t kNodeCost = 64;

// libplist parses binary plists recursively and copies an object each time it
// is referenced, so hostile nesting, cycles or sharing would overflow its stack
// or memory; it also reads some malformed sizes past the objects. This walks
// the layout first so that it only ever sees bounded, well-formed structure.
class BinaryLayoutCheck {
 public:
  // Keeps a view of the bytes without copying them, so they must outlive the check.
  explicit BinaryLayoutCheck(std::string_view bytes)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  void run() {
    // The 8-byte header and the 32-byte trailer are the least a file can hold. Without this test
    // the trailer's address would lie before the data.
    if (size_ < 8 + 32) fail("the binary property list is truncated");
    const unsigned char* trailer = data_ + size_ - 32;
    // Byte 6 of the trailer is the width of an offset table entry and byte 7 the width of an
    // object reference. Three 8-byte numbers follow: the object count, the index of the top object
    // and the start of the offset table.
    offsetWidth_ = trailer[6];
    refWidth_ = trailer[7];
    const std::uint64_t count = bigEndian(trailer + 8, 8);
    const std::uint64_t top = bigEndian(trailer + 16, 8);
    end_ = bigEndian(trailer + 24, 8);
    if (!supportedWidth(offsetWidth_) || !supportedWidth(refWidth_)) {
      fail("the binary property list has unsupported integer sizes");
    }
    if (end_ < 8 || end_ > size_ - 32) fail("the binary property list's offset table is misplaced");
    // Dividing the room by the width avoids the overflow that count * width could have. With 8
    // bytes of room and 2-byte offsets, at most 4 objects pass. The widths must have been checked
    // before this, since zero would divide by zero.
    if (count == 0 || count > (size_ - 32 - end_) / offsetWidth_) {
      fail("the binary property list's object count does not fit its offset table");
    }
    if (top >= count) fail("the binary property list's top object is out of range");
    // The count is bounded by the input size at this point, so a forged count cannot ask for a
    // huge allocation.
    offsets_.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      offsets_[i] = bigEndian(data_ + end_ + i * offsetWidth_, offsetWidth_);
      // Offsets must lie behind the header and before the offset table. This lets isStringObject
      // and describe read an object's marker byte without a further check.
      if (offsets_[i] < 8 || offsets_[i] >= end_) {
        fail("a binary property list object offset is out of range");
      }
    }
    walk(top);
  }

 private:
  // One object on the current path: its index, the objects it refers to, how many of them have
  // been taken up, and the cost gathered so far.
  struct Frame {
    std::uint64_t index;
    std::vector<std::uint64_t> children;
    std::size_t next = 0;
    std::uint64_t cost = 0;
  };

  // Reads the count that follows a marker whose low nibble is 0xF.
  std::uint64_t count(unsigned info, std::uint64_t& pos) const {
    // Values 0 to 14 are the count itself. For 0xF an integer object follows: the bytes 5F 10 14
    // describe a string of length 20, and `pos` moves on by two, past the 10 and the 14.
    if (info != 0xF) return info;
    if (pos >= end_) fail("a binary property list object is truncated");
    const unsigned marker = data_[pos];
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) {
      fail("a binary property list object has a malformed length");
    }
    // The low bits are a power of two, so 0 to 3 stand for 1, 2, 4 and 8 bytes.
    const unsigned width = 1u << (marker & 0x0F);
    // `pos` is below end_ here, so the subtraction cannot wrap.
    if (end_ - pos - 1 < width) fail("a binary property list object is truncated");
    const std::uint64_t value = bigEndian(data_ + pos + 1, width);
    pos += 1 + width;
    return value;
  }

  // Subtracts instead of adding pos + length, because a forged length near 2^64 would wrap the sum
  // and pass.
  void need(std::uint64_t pos, std::uint64_t length) const {
    if (pos > end_ || length > end_ - pos) fail("a binary property list object is truncated");
  }

  // `index` must already be known to be in range. Types 5 and 6 are the one-byte and the two-byte
  // string forms.
  bool isStringObject(std::uint64_t index) const {
    const unsigned type = data_[offsets_[index]] >> 4;
    return type == 0x5 || type == 0x6;
  }

  // Checks one object's extent and returns its children in `frame`.
  Frame describe(std::uint64_t index) const {
    Frame frame{index, {}, 0, kNodeCost};
    std::uint64_t pos = offsets_[index];
    const unsigned marker = data_[pos++];
    const unsigned type = marker >> 4;
    const unsigned info = marker & 0x0F;
    switch (type) {
      case 0x0:
        // Only false (8) and true (9) are accepted among the simple values.
        if (info != 0x8 && info != 0x9) fail("a binary property list object has an unknown type");
        break;
      case 0x1:
        if (info > 4) fail("a binary property list integer has an unsupported size");
        need(pos, std::uint64_t{1} << info);
        break;
      case 0x2:
        if (info != 2 && info != 3) fail("a binary property list real has an unsupported size");
        need(pos, std::uint64_t{1} << info);
        break;
      case 0x3:
        if (info != 3) fail("a binary property list date has an unsupported size");
        need(pos, 8);
        break;
      case 0x4:
      case 0x5: {
        const std::uint64_t length = count(info, pos);
        need(pos, length);
        // Runs after need(), so the search stays within the object. Data objects, type 4, may
        // contain zero bytes and skip it.
        if (type == 0x5 && std::memchr(data_ + pos, 0, length) != nullptr) fail(kNulInString);
        frame.cost += length;
        break;
      }
      case 0x6: {
        const std::uint64_t units = count(info, pos);
        // Each unit takes two bytes, so half the remaining room bounds the count without computing
        // units * 2, which could overflow.
        if (units > (end_ - std::min(pos, end_)) / 2) {
          fail("a binary property list string is truncated");
        }
        for (std::uint64_t i = 0; i < units; ++i) {
          // Only a pair of zero bytes at an even position is a NUL; a single zero byte is half of
          // an ordinary UTF-16 unit, as in 00 41 for 'A'.
          if (data_[pos + 2 * i] == 0 && data_[pos + 2 * i + 1] == 0) fail(kNulInString);
        }
        // A UTF-16 unit becomes at most three bytes of UTF-8, so this bounds the size of the
        // converted text.
        frame.cost += units * 3;
        break;
      }
      case 0x8:
        if (info != 0 && info != 1 && info != 3 && info != 7) {
          fail("a binary property list reference has an unsupported size");
        }
        need(pos, info + 1);
        break;
      case 0xA:
      case 0xC:
      case 0xD: {
        const std::uint64_t members = count(info, pos);
        // A dictionary stores all key references first and then all value references, so it needs
        // two per member.
        const std::uint64_t refs = type == 0xD ? 2 : 1;
        // Dividing by both factors keeps members * refs * refWidth_ from overflowing. Once it
        // passes, the loop below stays inside the object area.
        if (members > (end_ - std::min(pos, end_)) / refWidth_ / refs) {
          fail("a binary property list collection is truncated");
        }
        frame.children.reserve(members * refs);
        for (std::uint64_t i = 0; i < members * refs; ++i) {
          const std::uint64_t child = bigEndian(data_ + pos + i * refWidth_, refWidth_);
          if (child >= offsets_.size()) fail("a binary property list reference is out of range");
          // The range test above must come first, since isStringObject indexes the offset table
          // with `child`. Only the first `members` references are keys.
          if (type == 0xD && i < members && !isStringObject(child)) {
            fail("a binary property list dictionary key is not a string");
          }
          frame.children.push_back(child);
        }
        break;
      }
      default:
        fail("a binary property list object has an unknown type");
    }
    return frame;
  }

  // Depth-first over the reachable objects, without recursion, measuring the
  // tree that libplist will build when it copies every shared object.
  void walk(std::uint64_t top) {
    // An object is new, on the path from the top to the current object, or done with its total
    // cost known. Meeting one on the path means a cycle; meeting one that is done means sharing.
    enum : std::uint8_t { kNew, kOnPath, kDone };
    std::vector<std::uint8_t> state(offsets_.size(), kNew);
    std::vector<std::uint64_t> cost(offsets_.size(), 0);
    const std::uint64_t budget = expansionBudget(size_);
    std::vector<Frame> path;
    path.push_back(describe(top));
    state[top] = kOnPath;
    while (!path.empty()) {
      Frame& frame = path.back();
      if (frame.next < frame.children.size()) {
        // The position is advanced before the child is handled, so the loop goes on with the next
        // child when it returns to this frame.
        const std::uint64_t child = frame.children[frame.next++];
        if (state[child] == kOnPath) fail("the binary property list contains a reference cycle");
        if (state[child] == kDone) {
          // A shared object is walked once but charged at every use. An array holding the same
          // 10-byte string three times costs 64 + 3 * 74 = 286. The walk thus takes time in
          // proportion to the input even when the tree it measures would be enormous.
          frame.cost += cost[child];
          if (frame.cost > budget) fail("the binary property list expands beyond its budget");
          continue;
        }
        if (path.size() >= static_cast<std::size_t>(kMaxNestingDepth)) {
          fail("the property list is nested too deeply");
        }
        // push_back may move the frames and leave `frame` dangling, so nothing uses that reference
        // after the push.
        Frame next = describe(child);
        state[child] = kOnPath;
        path.push_back(std::move(next));
        continue;
      }
      // The index is copied out because pop_back destroys the frame it came from.
      const std::uint64_t done = frame.index;
      cost[done] = frame.cost;
      state[done] = kDone;
      path.pop_back();
      if (!path.empty()) {
        path.back().cost += cost[done];
        // The budget is compared after each addition, so a total stops soon after crossing it and
        // cannot grow until it wraps.
        if (path.back().cost > budget) fail("the binary property list expands beyond its budget");
      }
    }
  }

  const unsigned char* data_;
  std::uint64_t size_;
  unsigned offsetWidth_ = 0;
  unsigned refWidth_ = 0;
  // Start of the offset table, and so the end of the area where objects may lie.
  std::uint64_t end_ = 0;
  std::vector<std::uint64_t> offsets_;
};

// Character references must name a character other than NUL: libplist would
// turn "&#0;" (or one that overflows to 0) into a NUL that aborts it later.
void checkCharacterReferences(std::string_view text) {
  std::size_t pos = 0;
  while ((pos = text.find("&#", pos)) != std::string_view::npos) {
    pos += 2;
    const bool hex = pos < text.size() && (text[pos] == 'x' || text[pos] == 'X');
    if (hex) ++pos;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    // Stops at ';' or at the end of the text; the test after the loop tells the two apart.
    // "&#x41;" gives 4 * 16 + 1 = 65.
    for (; pos < text.size() && text[pos] != ';'; ++pos, ++digits) {
      const char c = text[pos];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        fail("the XML property list has a malformed character reference");
      }
      value = value * (hex ? 16 : 10) + digit;
      // Checking after every digit keeps the value small enough that the next multiplication by 16
      // fits in 32 bits. A long run of digits therefore cannot wrap round to an acceptable number
      // or to zero.
      if (value > 0x10FFFF) fail("the XML property list has a malformed character reference");
    }
    // Refuses "&#;", which has no digits, "&#0;" and a reference that the text ends in the middle
    // of.
    if (digits == 0 || value == 0 || pos >= text.size()) {
      fail("the XML property list has a malformed character reference");
    }
  }
}

// libplist parses XML without recursion but frees what it built recursively,
// also when it gives up half-way, so deep nesting would overflow the stack.
// This bounds the nesting from above, demanding that tags pair up by name.
// Markup that could hide a tag from one reader and not the other (comments,
// CDATA, '<' inside declarations or tags, DTD subsets) is refused; plists
// never need it.
void checkXmlNesting(std::string_view text) {
  // Both searches run over the whole text before tags are looked at, because a NUL, plain or
  // written as a reference, must not reach libplist.
  if (text.find('\0') != std::string_view::npos) fail(kNulInString);
  checkCharacterReferences(text);
  // Room for <plist> and the elements around a value.
  const std::size_t limit = kMaxNestingDepth + 4;
  // The names of the open elements, outermost first, as views into `text`, which must stay in
  // place during the check.
  std::vector<std::string_view> open;
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    const std::string_view rest = text.substr(pos);
    if (rest.starts_with("<!--") || rest.starts_with("<![")) {
      fail("the XML property list contains comments or CDATA");
    }
    // Both searches start after the tag's own '<'. A second '<' that comes before the closing '>'
    // means the tag is unterminated.
    const std::size_t close = rest.find('>', 1);
    const std::size_t nextOpen = rest.find('<', 1);
    if (close == std::string_view::npos ||
        (nextOpen != std::string_view::npos && nextOpen < close)) {
      fail("the XML property list has an unterminated tag");
    }
    const std::string_view tag = rest.substr(0, close + 1);
    pos += close + 1;
    if (tag.starts_with("<?") || tag.starts_with("<!")) {
      // A document type without '[' passes and is skipped, as is the XML declaration; neither one
      // opens an element.
      if (tag.find('[') != std::string_view::npos) fail("the XML property list has a DTD subset");
      continue;
    }
    const bool closing = tag.starts_with("</");
    const std::string_view body = tag.substr(closing ? 2 : 1);
    // The name ends at white space, '/' or '>', so "<plist version=...>" and "</plist>" both yield
    // "plist" and pair up.
    const std::string_view name = body.substr(0, body.find_first_of(" \t\r\n/>"));
    if (closing) {
      // Demands that the innermost open element is the one being closed, so "<a><b></a></b>" fails
      // at "</a>".
      if (open.empty() || open.back() != name) fail("the XML property list has unpaired tags");
      open.pop_back();
      continue;
    }
    // Quotes could hide the '/' of "/>" from one reader, so a tag with
    // attributes always counts as opening.
    const bool quoted = tag.find_first_of("\"'") != std::string_view::npos;
    // An unquoted "<true/>" opens and closes at once and leaves the nesting as it was. A quoted
    // tag that ends in "/>" is pushed instead and needs a closing tag, or the document is refused.
    if (!quoted && tag.ends_with("/>")) continue;
    if (open.size() >= limit) fail("the property list is nested too deeply");
    open.push_back(name);
  }
  if (!open.empty()) fail("the XML property list is truncated");
}

// The single entry to libplist's parsers. Each format has its own check, which must run first,
// because the parsers themselves are not protected against the structures it refuses. The caller
// receives the whole tree and owns it.
PlistPtr parsePlist(std::string_view bytes) {
  if (bytes.empty()) fail("the data is empty");
  // libplist takes the length as 32 bits; a larger size would be cut off by the casts below, and
  // the parser would see a different length than the check did.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) fail("the data is too large");
  plist_t root = nullptr;
  // Data without the binary header is treated as XML, and what is not XML either comes out as a
  // null root.
  if (bytes.starts_with("bplist00")) {
    BinaryLayoutCheck(bytes).run();
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  } else {
    checkXmlNesting(bytes);
    plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  }
  if (root == nullptr) fail("the data is not a property list");
  return PlistPtr(root);
}

// ---------------------------------------------------------------------------
// Reading the object graph

struct ClassInfo {
  std::string name;
  std::vector<std::string> classes;
};

// Turns the $objects table into values. measure() should run before resolve(): it finds cycles,
// excessive depth and oversized expansion without building values. resolve() still applies its own
// limits, since it also counts class names and inline scalars. The table is borrowed and must
// outlive this object.
class Unarchiver {
 public:
  Unarchiver(plist_t objects, std::size_t inputSize)
      : objects_(objects),
        count_(plist_array_get_size(objects)),
        onPath_(count_, false),
        budget_(expansionBudget(inputSize)) {}

  // Measures the tree that resolving `root` builds, without building it, so
  // that cycles, deep chains and hostile sharing fail at once instead of after
  // spending the budget.
  void measure(std::uint64_t root) {
    // Reference 0 is nil and builds nothing.
    if (root == 0) return;
    if (root >= count_) fail("reference " + std::to_string(root) + " is out of range");
    enum : std::uint8_t { kNew, kOnPath, kDone };
    std::vector<std::uint8_t> state(count_, kNew);
    // The finished total of each object, so that an object shared many times is walked once and
    // then added at each further use.
    std::vector<std::uint64_t> cost(count_, 0);
    std::vector<Extent> path;
    path.push_back(extent(static_cast<std::uint32_t>(root)));
    state[root] = kOnPath;
    while (!path.empty()) {
      Extent& top = path.back();
      if (top.next < top.references.size()) {
        const std::uint32_t child = top.references[top.next++];
        if (state[child] == kOnPath) fail("object " + std::to_string(child) + " contains itself");
        if (state[child] == kDone) {
          top.cost += cost[child];
          if (top.cost > budget_) fail("the object graph expands beyond its budget");
          continue;
        }
        // The path holds as many objects as the depth that the child would have in resolve(), so
        // both accept and refuse the same chains.
        if (path.size() > static_cast<std::size_t>(kMaxNestingDepth)) {
          fail("the object graph is nested too deeply");
        }
        Extent next = extent(child);
        state[child] = kOnPath;
        path.push_back(std::move(next));
        continue;
      }
      // Copied out before pop_back, which destroys the element that `top` refers to.
      const std::uint32_t done = top.uid;
      cost[done] = top.cost;
      state[done] = kDone;
      path.pop_back();
      if (!path.empty()) {
        path.back().cost += cost[done];
        if (path.back().cost > budget_) fail("the object graph expands beyond its budget");
      }
    }
  }

  // Builds the value of one table slot. Slot 0 is answered as nil without a look at the table;
  // members that may not be nil are refused by the callers.
  Value resolve(std::uint64_t uid, int depth) {
    if (uid == 0) return Value::nil();
    if (uid >= count_) fail("reference " + std::to_string(uid) + " is out of range");
    if (depth > kMaxNestingDepth) fail("the object graph is nested too deeply");
    if (onPath_[uid]) fail("object " + std::to_string(uid) + " contains itself");
    // The mark holds only while this object's members are being resolved. Meeting it again further
    // down is a cycle, whereas a second use after it is cleared is plain sharing and gives another
    // copy.
    onPath_[uid] = true;
    Value value = decode(static_cast<std::uint32_t>(uid), depth);
    onPath_[uid] = false;
    return value;
  }

 private:
  // The object's slot, the slots it refers to, how many of those have been visited, and the cost
  // summed so far.
  struct Extent {
    std::uint32_t uid;
    std::vector<std::uint32_t> references;
    std::size_t next = 0;
    std::uint64_t cost = 0;
  };

  // An object's own size and the objects it refers to, as resolving follows
  // them: members of its fields and of the arrays in its fields, not $class.
  Extent extent(std::uint32_t uid) {
    plist_t node = plist_array_get_item(objects_, uid);
    Extent result{uid, {}, 0, sizeof(Value)};
    std::uint64_t length = 0;
    if (isType(node, PLIST_STRING)) {
      // Only the length is wanted; the text stays in the node and is not copied.
      plist_get_string_ptr(node, &length);
    } else if (isType(node, PLIST_DATA)) {
      plist_get_data_ptr(node, &length);
    }
    result.cost += length;
    if (!isType(node, PLIST_DICT) || referenceOf(node)) return result;
    auto add = [&](plist_t item) {
      // Items that are not references and references to nil add nothing here. Where they are not
      // allowed, decode() reports them with a more exact message.
      const std::optional<std::uint64_t> reference = referenceOf(item);
      if (!reference || *reference == 0) return;
      if (*reference >= count_)
        fail("reference " + std::to_string(*reference) + " is out of range");
      result.references.push_back(static_cast<std::uint32_t>(*reference));
    };
    forEachEntry(node, [&](const std::string& key, plist_t item) {
      // The class description is read through classAt, which keeps it once for all objects, so it
      // does not belong to the measured tree.
      if (key == "$class") return;
      result.cost += key.size();
      if (isType(item, PLIST_ARRAY)) {
        const std::uint32_t size = plist_array_get_size(item);
        for (std::uint32_t i = 0; i < size; ++i) add(plist_array_get_item(item, i));
      } else {
        add(item);
      }
    });
    return result;
  }

  // Shared references are read as copies, so hostile sharing could multiply
  // the input; every value read is charged against a budget.
  void charge(std::uint64_t bytes) {
    // Every value costs at least its own size, so a great many tiny values use up the budget too.
    // spent_ never exceeds budget_, which keeps the subtraction from wrapping.
    const std::uint64_t cost = sizeof(Value) + bytes;
    if (cost > budget_ - spent_) fail("the object graph expands beyond its budget");
    spent_ += cost;
  }

  std::string text(plist_t node) {
    std::string result = stringOf(node);
    if (const char* problem = textProblem(result)) fail(problem);
    charge(result.size());
    return result;
  }

  // A plain plist value that stands for itself, or nothing.
  std::optional<Value> scalar(plist_t node) {
    // Each case charges the budget before the value is returned. Containers and references give
    // nothing, which leaves it to the caller to decide whether one is acceptable there.
    switch (plist_get_node_type(node)) {
      case PLIST_STRING:
        return Value::string(text(node));
      case PLIST_UINT:
        charge(0);
        return Value::integer(integerOf(node));
      case PLIST_REAL:
        charge(0);
        return Value::real(realOf(node));
      case PLIST_BOOLEAN:
        charge(0);
        return Value::boolean(boolOf(node));
      case PLIST_DATE:
        charge(0);
        // A date comes out as a real number, so afterwards it cannot be told from a stored real
        // and would be written back as one.
        return Value::real(dateOf(node));
      case PLIST_DATA: {
        Bytes bytes = dataOf(node);
        charge(bytes.size());
        return Value::data(std::move(bytes));
      }
      default:
        return std::nullopt;
    }
  }

  // Reads one table slot: a plain value stands for itself, and anything else must be a dictionary
  // with a $class. The class name picks the reader. Names without a special case become a generic
  // object that keeps its fields and its list of classes.
  Value decode(std::uint32_t uid, int depth) {
    plist_t node = plist_array_get_item(objects_, uid);
    if (std::optional<Value> plain = scalar(node)) return std::move(*plain);
    const std::string where = "object " + std::to_string(uid);
    // A slot that is itself a reference is refused, so a chain of references cannot arise between
    // slots.
    if (!isType(node, PLIST_DICT) || referenceOf(node)) fail(where + " is not an object");
    const std::optional<std::uint64_t> classUid = referenceOf(plist_dict_get_item(node, "$class"));
    if (!classUid) fail(where + " has no $class");
    // This reference stays good while members are resolved, although they may add classes: an
    // unordered_map does not move its elements when it grows.
    const ClassInfo& info = classAt(*classUid);
    const std::string& name = info.name;
    charge(0);
    // Only the class's own name is compared, not its ancestors. A subclass of NSArray is therefore
    // read as a generic object, with its class list intact.
    if (name == "NSArray" || name == "NSMutableArray") {
      Value value = Value::array(members(node, "NS.objects", depth, where));
      return name == "NSMutableArray" ? value.asMutable() : value;
    }
    if (name == "NSSet" || name == "NSMutableSet") {
      Value value = Value::set(members(node, "NS.objects", depth, where));
      return name == "NSMutableSet" ? value.asMutable() : value;
    }
    if (name == "NSDictionary" || name == "NSMutableDictionary") {
      Value value = dictionary(node, depth, where);
      return name == "NSMutableDictionary" ? value.asMutable() : value;
    }
    if (name == "NSURL") return Value::url(url(node, depth, where));
    if (name == "NSNull") return Value::null();
    if (name == "NSString" || name == "NSMutableString") return string(node, depth, where);
    if (name == "NSData" || name == "NSMutableData") return data(node, depth, where);
    return object(node, info, depth, where);
  }

  // Reads a class description on first use and keeps it, so many objects of one class parse and
  // charge it only once.
  const ClassInfo& classAt(std::uint64_t uid) {
    if (auto found = classes_.find(uid); found != classes_.end()) return found->second;
    const std::string where = "class " + std::to_string(uid);
    if (uid == 0 || uid >= count_) fail(where + " is out of range");
    plist_t node = plist_array_get_item(objects_, static_cast<std::uint32_t>(uid));
    if (!isType(node, PLIST_DICT)) fail(where + " is not a class description");
    plist_t name = plist_dict_get_item(node, "$classname");
    if (!isType(name, PLIST_STRING)) fail(where + " has no $classname");
    ClassInfo info{text(name), {}};
    if (info.name.empty()) fail(where + " has an empty $classname");
    // The list is optional, but when present it must be an array of strings.
    plist_t list = plist_dict_get_item(node, "$classes");
    if (list != nullptr) {
      if (!isType(list, PLIST_ARRAY)) fail(where + " has a malformed $classes");
      const std::uint32_t size = plist_array_get_size(list);
      for (std::uint32_t i = 0; i < size; ++i) {
        plist_t entry = plist_array_get_item(list, i);
        if (!isType(entry, PLIST_STRING)) fail(where + " has a malformed $classes");
        info.classes.push_back(text(entry));
      }
    }
    // What the writer puts in an empty list, so that the value reads back equal.
    if (info.classes.empty()) info.classes.push_back(info.name);
    return classes_.emplace(uid, std::move(info)).first->second;
  }

  // Resolves an array of references under `key`, one level deeper than its owner. Every member
  // must be a reference, and none may be nil, since the containers built from the result cannot
  // hold it.
  std::vector<Value> members(plist_t node, const char* key, int depth, const std::string& where) {
    plist_t list = plist_dict_get_item(node, key);
    if (!isType(list, PLIST_ARRAY)) fail(where + " has no " + key + " array");
    const std::uint32_t size = plist_array_get_size(list);
    std::vector<Value> result;
    result.reserve(size);
    for (std::uint32_t i = 0; i < size; ++i) {
      const std::optional<std::uint64_t> uid = referenceOf(plist_array_get_item(list, i));
      if (!uid) fail(where + " has a member that is not a reference");
      if (*uid == 0) fail(where + " holds nil");
      result.push_back(resolve(*uid, depth + 1));
    }
    return result;
  }

  Value dictionary(plist_t node, int depth, const std::string& where) {
    // Keys and values are two parallel arrays matched by position, so the sizes must be equal
    // before the loop indexes both.
    std::vector<Value> keys = members(node, "NS.keys", depth, where);
    std::vector<Value> values = members(node, "NS.objects", depth, where);
    if (keys.size() != values.size()) fail(where + " has as many keys as values");
    Entries entries;
    entries.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!keys[i].isString()) fail(where + " has a key that is not a string");
      // The key is copied while the value is moved, as each value is used only once.
      entries.emplace_back(keys[i].asString(), std::move(values[i]));
    }
    return Value::dictionary(std::move(entries));
  }

  // A member that is either a reference or, as Foundation writes some, inline.
  Value member(plist_t node, const char* key, int depth, const std::string& where) {
    // The entry must exist. An inline container is neither a reference nor a scalar and ends in
    // the failure below.
    plist_t item = plist_dict_get_item(node, key);
    if (item == nullptr) fail(where + " has no " + key);
    if (std::optional<std::uint64_t> uid = referenceOf(item)) return resolve(*uid, depth + 1);
    if (std::optional<Value> plain = scalar(item)) return std::move(*plain);
    fail(where + " has a malformed " + key);
  }

  Url url(plist_t node, int depth, const std::string& where) {
    // Starts as nil and stays so when NS.base is absent. A reference to slot 0 gives nil as well,
    // which is how encodeUrl writes a URL without a base.
    Value base;
    if (plist_dict_get_item(node, "NS.base") != nullptr)
      base = member(node, "NS.base", depth, where);
    Value relative = member(node, "NS.relative", depth, where);
    if (!relative.isString()) fail(where + " has a relative part that is not a string");
    if (base.isNil()) return Url(relative.asString());
    if (!base.isUrl()) fail(where + " has a base that is not a URL");
    return Url(relative.asString(), base.asUrl());
  }

  Value string(plist_t node, int depth, const std::string& where) {
    if (plist_dict_get_item(node, "NS.string") == nullptr &&
        plist_dict_get_item(node, "NS.bytes")) {
      // The bytes form is used only when NS.string is absent. Its content has not been through
      // text(), so it needs its own check for NUL characters and valid UTF-8.
      Value bytes = member(node, "NS.bytes", depth, where);
      if (!bytes.isData()) fail(where + " has malformed NS.bytes");
      std::string result(bytes.asData().begin(), bytes.asData().end());
      if (const char* problem = textProblem(result)) fail(problem);
      return Value::string(std::move(result));
    }
    Value value = member(node, "NS.string", depth, where);
    if (!value.isString()) fail(where + " has an NS.string that is not a string");
    // A mutable string is read as an ordinary one; the value does not record which it was.
    return Value::string(value.asString());
  }

  // Covers data stored as an object. A plain data node in the table never gets here, because
  // decode() answers it as a scalar.
  Value data(plist_t node, int depth, const std::string& where) {
    Value value = member(node, "NS.data", depth, where);
    if (!value.isData()) fail(where + " has an NS.data that is not data");
    return Value::data(value.asData());
  }

  Value object(plist_t node, const ClassInfo& info, int depth, const std::string& where) {
    Entries fields;
    // libplist keeps both entries of a key given twice, which no object has.
    std::unordered_set<std::string> seen;
    forEachEntry(node, [&](const std::string& key, plist_t item) {
      if (key == "$class") return;
      // Without this, find() would see just the first of the two, and the value could not be
      // archived again, since the archiver refuses repeated fields.
      if (!seen.insert(key).second) fail(where + " has the field " + key + " twice");
      if (const char* problem = textProblem(key)) fail(problem);
      charge(key.size());
      if (std::optional<std::uint64_t> uid = referenceOf(item)) {
        fields.emplace_back(key, resolve(*uid, depth + 1));
      } else if (std::optional<Value> plain = scalar(item)) {
        // The mark records that the field held the scalar directly, so archiving the value again
        // writes it the same way instead of as a reference.
        fields.emplace_back(key, plain->inlined());
      } else {
        fail(where + " has an inline container in field " + key);
      }
    });
    return Value::object(info.name, info.classes, std::move(fields));
  }

  // Borrowed from the parsed tree that unarchive() owns.
  plist_t objects_;
  std::uint32_t count_;
  // One mark per slot, set while that slot is being resolved.
  std::vector<bool> onPath_;
  std::unordered_map<std::uint64_t, ClassInfo> classes_;
  std::uint64_t budget_;
  std::uint64_t spent_ = 0;
};

// ---------------------------------------------------------------------------
// Writing

const std::vector<std::string>& classesFor(Kind kind, bool isMutable) {
  // The lists are static, so the references handed out stay good. The class's own name must come
  // first in each, because the archiver takes front() as $classname.
  static const std::vector<std::string> array{"NSArray", "NSObject"};
  static const std::vector<std::string> mutableArray{"NSMutableArray", "NSArray", "NSObject"};
  static const std::vector<std::string> set{"NSSet", "NSObject"};
  static const std::vector<std::string> mutableSet{"NSMutableSet", "NSSet", "NSObject"};
  static const std::vector<std::string> dictionary{"NSDictionary", "NSObject"};
  static const std::vector<std::string> mutableDictionary{"NSMutableDictionary", "NSDictionary",
                                                          "NSObject"};
  static const std::vector<std::string> url{"NSURL", "NSObject"};
  static const std::vector<std::string> null{"NSNull", "NSObject"};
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

void checkText(std::string_view text) {
  if (const char* problem = textProblem(text)) fail(problem);
}

// Builds the $objects table while walking a value depth first. Each encode function answers the
// slot number that a reference to the value needs. An instance serves a single finish(), which
// gives the table away.
class Archiver {
 public:
  // The "$null" string takes slot 0, so reference 0 can mean nil and real objects start at 1.
  Archiver() : objects_(plist_new_array()) { append(plist_new_string("$null")); }

  // Builds the whole archive around `root` and returns it as one plist.
  PlistPtr finish(const Value& root) {
    // The table must be complete before it is handed over below. For the string "a" it is
    // ["$null", "a"], and the root reference is 1.
    const std::uint64_t rootUid = encode(root, 0);
    PlistPtr top(plist_new_dict());
    plist_t pointer = plist_new_dict();
    plist_dict_set_item(pointer, "root", plist_new_uid(rootUid));
    plist_dict_set_item(top.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    // The new dictionary takes ownership of the table, hence release(); keeping it in objects_ as
    // well would free it twice.
    plist_dict_set_item(top.get(), "$objects", objects_.release());
    plist_dict_set_item(top.get(), "$top", pointer);
    plist_dict_set_item(top.get(), "$version", plist_new_uint(100000));
    return top;
  }

 private:
  // The table takes over the node. count_ mirrors the table's length, so its value before the
  // increment is the new slot.
  std::uint64_t append(plist_t node) {
    plist_array_append_item(objects_.get(), node);
    return count_++;
  }

  // Foundation writes an object's members before its class description, so
  // the object's slot is taken first and filled in afterwards.
  std::pair<std::uint64_t, plist_t> reserve() {
    // The dictionary joins the table while still empty. If encoding a member then fails, it is
    // freed with the table, and the plain pointer needs no cleanup of its own.
    plist_t dict = plist_new_dict();
    return {append(dict), dict};
  }

  plist_t classReference(const std::string& name, const std::vector<std::string>& classes) {
    // The key includes the class list, so the same name with different ancestors gets a separate
    // description.
    auto key = std::make_pair(name, classes);
    auto found = classes_.find(key);
    if (found == classes_.end()) {
      // The texts are checked before the first node is created, since a failure in between would
      // leave nodes that no tree owns.
      checkText(name);
      for (const std::string& entry : classes) checkText(entry);
      plist_t list = plist_new_array();
      for (const std::string& entry : classes) {
        plist_array_append_item(list, plist_new_string(entry.c_str()));
      }
      plist_t description = plist_new_dict();
      plist_dict_set_item(description, "$classes", list);
      plist_dict_set_item(description, "$classname", plist_new_string(name.c_str()));
      found = classes_.emplace(std::move(key), append(description)).first;
    }
    // A new reference node is made for each use, because a plist node can belong to one container
    // only.
    return plist_new_uid(found->second);
  }

  // Numbers and strings are stored once, as Foundation stores a repeated
  // string or (tagged) number once.
  std::uint64_t unique(const Value& value) {
    // The prefix letter keeps the kinds apart: the string "1" has the key "s1" and the integer 1
    // the key "i1". Without it they would share a slot and read back with the wrong type.
    std::string key;
    switch (value.kind()) {
      case Kind::kString:
        key = "s" + value.asString();
        break;
      case Kind::kInteger:
        key = "i" + std::to_string(value.asInteger());
        break;
      case Kind::kBoolean:
        key = value.asBoolean() ? "t" : "f";
        break;
      default: {
        // Reals are told apart by their bits rather than by value, so 0.0 and -0.0 get separate
        // slots and keep their sign, and equal NaN patterns share one.
        const double real = value.asReal();
        std::uint64_t bits;
        std::memcpy(&bits, &real, sizeof bits);
        key = "r" + std::to_string(bits);
      }
    }
    auto found = scalars_.find(key);
    if (found != scalars_.end()) return found->second;
    // The node is created before the key is remembered, so text that fails its check leaves no
    // entry behind.
    const std::uint64_t uid = append(scalarNode(value));
    scalars_.emplace(std::move(key), uid);
    return uid;
  }

  // Makes the plain node for a scalar or data value, used both for table slots and for inline
  // fields. The last case takes data; containers must not be passed.
  static plist_t scalarNode(const Value& value) {
    switch (value.kind()) {
      case Kind::kString:
        checkText(value.asString());
        return plist_new_string(value.asString().c_str());
      case Kind::kInteger:
        // -1 is passed on as 2^64 - 1, the same 64 bits, and integerOf turns it back.
        return plist_new_uint(static_cast<std::uint64_t>(value.asInteger()));
      case Kind::kBoolean:
        return plist_new_bool(value.asBoolean() ? 1 : 0);
      case Kind::kReal:
        return plist_new_real(value.asReal());
      default:
        return plist_new_data(reinterpret_cast<const char*>(value.asData().data()),
                              value.asData().size());
    }
  }

  plist_t referenceTo(const Value& value, int depth, const char* container) {
    // Slot 0 in a member list would be refused when read back, so nil is stopped here. Object
    // fields do not come through this function and may be nil.
    if (value.isNil()) fail(std::string("a ") + container + " holds nil");
    return plist_new_uid(encode(value, depth + 1));
  }

  // A URL "b" with the base "a" as root fills the table like this: 1 the URL, 2 its base, 3 "a", 4
  // the NSURL class, 5 "b".
  std::uint64_t encodeUrl(const Url& url, int depth) {
    if (depth > kMaxNestingDepth) fail("the value is nested too deeply");
    auto [uid, dict] = reserve();
    // No base is written as reference 0, which reads back as nil.
    const std::uint64_t base = url.base() != nullptr ? encodeUrl(*url.base(), depth + 1) : 0;
    plist_dict_set_item(dict, "NS.base", plist_new_uid(base));
    plist_dict_set_item(dict, "NS.relative",
                        plist_new_uid(encode(Value::string(url.relative()), depth + 1)));
    plist_dict_set_item(dict, "$class", classReference("NSURL", classesFor(Kind::kUrl, false)));
    return uid;
  }

  // Adds a value with everything below it to the table and answers its slot, or 0 for nil. Scalars
  // equal to an earlier one and NSNull answer the slot they already have; containers, objects,
  // URLs and data get a new slot each time.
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
      case Kind::kData:
        return append(scalarNode(value));
      case Kind::kNull: {
        // NSNull is a singleton, so every occurrence is the same object.
        if (null_ != 0) return null_;
        // Slot 0 is taken from the start, so null_ == 0 can mean that no NSNull has been written
        // yet.
        auto [uid, dict] = reserve();
        plist_dict_set_item(dict, "$class",
                            classReference("NSNull", classesFor(Kind::kNull, false)));
        null_ = uid;
        return uid;
      }
      case Kind::kArray:
      case Kind::kSet: {
        auto [uid, dict] = reserve();
        // The list is attached to its dictionary before it is filled, so a failing member cannot
        // leak it. For ["a", "a"] the array is slot 1, the string slot 2 and the class slot 3, and
        // the list holds 2 twice.
        plist_t list = plist_new_array();
        plist_dict_set_item(dict, "NS.objects", list);
        const char* container = value.isSet() ? "set" : "array";
        for (const Value& item : value.items()) {
          plist_array_append_item(list, referenceTo(item, depth, container));
        }
        const auto& classes = classesFor(value.kind(), value.isMutable());
        plist_dict_set_item(dict, "$class", classReference(classes.front(), classes));
        return uid;
      }
      case Kind::kDictionary: {
        auto [uid, dict] = reserve();
        plist_t keys = plist_new_array();
        plist_t objects = plist_new_array();
        plist_dict_set_item(dict, "NS.keys", keys);
        plist_dict_set_item(dict, "NS.objects", objects);
        // Foundation writes all the keys, then all the values.
        for (const auto& entry : value.entries()) {
          // Keys share slots with equal strings elsewhere in the archive, including values of the
          // same dictionary.
          plist_array_append_item(keys, plist_new_uid(unique(Value::string(entry.first))));
        }
        for (const auto& entry : value.entries()) {
          plist_array_append_item(objects, referenceTo(entry.second, depth, "dictionary"));
        }
        const auto& classes = classesFor(Kind::kDictionary, value.isMutable());
        plist_dict_set_item(dict, "$class", classReference(classes.front(), classes));
        return uid;
      }
      case Kind::kUrl:
        return encodeUrl(value.asUrl(), depth);
      case Kind::kObject: {
        const Object& object = value.asObject();
        if (object.className.empty()) fail("an object has no class name");
        auto [uid, dict] = reserve();
        for (const auto& [key, field] : object.fields) {
          // $class is where the object's own class reference goes, so a field of that name would
          // collide with it.
          if (key == "$class") fail("an object has a field named $class");
          // Must come before the lookup, which takes a C string: a key with a NUL inside would be
          // cut short there and match the wrong field.
          checkText(key);
          if (plist_dict_get_item(dict, key.c_str()) != nullptr) {
            fail("an object has two fields named " + key);
          }
          plist_t item =
              field.isInline() ? scalarNode(field) : plist_new_uid(encode(field, depth + 1));
          plist_dict_set_item(dict, key.c_str(), item);
        }
        // With no class list given, the class's own name stands alone in it. classAt fills an
        // empty list the same way when reading.
        const std::vector<std::string> own{object.className};
        plist_dict_set_item(
            dict, "$class",
            classReference(object.className, object.classes.empty() ? own : object.classes));
        return uid;
      }
    }
    fail("a value has an unknown kind");
  }

  PlistPtr objects_;
  std::uint64_t count_ = 0;
  // Slot of the one NSNull, or 0 while there is none.
  std::uint64_t null_ = 0;
  // Slots of the strings and numbers written so far, under the keys that unique() builds.
  std::map<std::string, std::uint64_t> scalars_;
  std::map<std::pair<std::string, std::vector<std::string>>, std::uint64_t> classes_;
};

// ---------------------------------------------------------------------------
// JSON

nlohmann::json describeNode(plist_t node, int depth) {
  // Shows the raw property list without following references, so the result mirrors the stored
  // structure and the recursion ends with the nesting of the list itself.
  if (depth > kMaxNestingDepth) fail("the property list is nested too deeply");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN:
      return boolOf(node);
    case PLIST_UINT:
      return integerOf(node);
    case PLIST_REAL:
      return realOf(node);
    case PLIST_STRING:
    case PLIST_KEY: {
      std::string text = stringOf(node);
      if (const char* problem = textProblem(text)) fail(problem);
      return text;
    }
    case PLIST_DATE:
      // JSON has no date type, so a one-entry object names what the number is. Data and references
      // below are wrapped in the same manner.
      return nlohmann::json{{"$date", dateOf(node)}};
    case PLIST_DATA: {
      static const char kHex[] = "0123456789abcdef";
      std::string hex;
      for (std::uint8_t byte : dataOf(node)) {
        // Two digits per byte, high half first: 0xAB becomes "ab".
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0x0F];
      }
      return nlohmann::json{{"$data", hex}};
    }
    case PLIST_UID: {
      std::uint64_t value = 0;
      plist_get_uid_val(node, &value);
      return nlohmann::json{{"CF$UID", value}};
    }
    case PLIST_ARRAY: {
      nlohmann::json result = nlohmann::json::array();
      const std::uint32_t size = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < size; ++i) {
        result.push_back(describeNode(plist_array_get_item(node, i), depth + 1));
      }
      return result;
    }
    case PLIST_DICT: {
      nlohmann::json result = nlohmann::json::object();
      forEachEntry(node, [&](const std::string& key, plist_t value) {
        if (const char* problem = textProblem(key)) fail(problem);
        // JSON objects hold a key once, so for a repeated key the later value replaces the
        // earlier.
        result[key] = describeNode(value, depth + 1);
      });
      return result;
    }
    default:
      fail("the property list holds a node of unknown type");
  }
}

// Converts the kinds that JSON can express and fails on the others rather than approximating them.
// Inline and mutable marks are not carried over.
nlohmann::json jsonOf(const Value& value, int depth) {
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
      // A set turns into a JSON array, so valueOf would read it back as an array, not as a set.
      nlohmann::json result = nlohmann::json::array();
      for (const Value& item : value.items()) result.push_back(jsonOf(item, depth + 1));
      return result;
    }
    case Kind::kDictionary: {
      nlohmann::json result = nlohmann::json::object();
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

// The counterpart of jsonOf. The values it builds carry neither inline nor mutable marks.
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
      // Value keeps integers as signed 64 bits. 9223372036854775807 still fits;
      // 9223372036854775808 becomes a real, and larger numbers may lose their last digits.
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
      // nlohmann::json keeps object keys sorted by default, so the entries come in key order and
      // not in the order of the JSON text.
      for (const auto& [key, item] : json.items())
        entries.emplace_back(key, valueOf(item, depth + 1));
      return Value::dictionary(std::move(entries));
    }
    default:
      fail("the JSON value is discarded");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface

std::optional<Value> unarchive(std::string_view bytes, Error* error) {
  // The outer frame is checked from the outside in: archiver name, root reference, object table,
  // and "$null" in slot 0. Only then is the graph read. The parsed tree is freed on each way out,
  // and the result holds copies only.
  try {
    PlistPtr root = parsePlist(bytes);
    if (!isType(root.get(), PLIST_DICT)) fail("the property list is not a dictionary");
    plist_t archiver = plist_dict_get_item(root.get(), "$archiver");
    if (!isType(archiver, PLIST_STRING) || stringOf(archiver) != "NSKeyedArchiver") {
      fail("$archiver is not NSKeyedArchiver");
    }
    plist_t top = plist_dict_get_item(root.get(), "$top");
    if (!isType(top, PLIST_DICT)) fail("$top is missing");
    const std::optional<std::uint64_t> rootUid = referenceOf(plist_dict_get_item(top, "root"));
    if (!rootUid) fail("$top has no root reference");
    plist_t objects = plist_dict_get_item(root.get(), "$objects");
    if (!isType(objects, PLIST_ARRAY) || plist_array_get_size(objects) == 0) {
      fail("$objects is missing");
    }
    // Reference 0 is read as nil without a look at the slot, so a table that starts with something
    // else would lose that object silently.
    plist_t first = plist_array_get_item(objects, 0);
    if (!isType(first, PLIST_STRING) || stringOf(first) != "$null") {
      fail("$objects does not start with $null");
    }
    Unarchiver unarchiver(objects, bytes.size());
    // Goes first so that a graph over the limits fails before memory is spent on its values.
    unarchiver.measure(*rootUid);
    return unarchiver.resolve(*rootUid, 0);
  } catch (const Failure& failure) {
    setError(error, readError(failure.what));
  } catch (const std::bad_alloc&) {
    setError(error, readError("out of memory"));
  }
  return std::nullopt;
}

// Writes the binary format. Nothing is returned in part: when encoding fails midway, the
// half-built table is freed while the exception passes.
std::optional<std::string> archive(const Value& root, Error* error) {
  try {
    // The archiver is a temporary, gone after this line. The tree survives because finish() has
    // taken the table out of it.
    PlistPtr plist = Archiver().finish(root);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(plist.get(), &bytes, &length);
    if (bytes == nullptr) fail("the property list could not be written");
    std::string result(bytes, length);
    // The buffer was allocated by libplist and goes back through its own function once copied.
    plist_to_bin_free(bytes);
    return result;
  } catch (const Failure& failure) {
    setError(error, writeError(failure.what));
  } catch (const std::bad_alloc&) {
    setError(error, writeError("out of memory"));
  }
  return std::nullopt;
}

// Accepts any property list, not just keyed archives, but applies the same checks before parsing
// as unarchive() does.
std::optional<nlohmann::json> describePlist(std::string_view bytes, Error* error) {
  try {
    PlistPtr root = parsePlist(bytes);
    return describeNode(root.get(), 0);
  } catch (const Failure& failure) {
    setError(error, readError(failure.what));
  } catch (const std::bad_alloc&) {
    setError(error, readError("out of memory"));
  }
  return std::nullopt;
}

// A kind without a JSON form anywhere in the tree fails the whole conversion; its error has the
// same domain and code as a failed archive().
std::optional<nlohmann::json> toJson(const Value& value, Error* error) {
  try {
    return jsonOf(value, 0);
  } catch (const Failure& failure) {
    setError(error, writeError(failure.what));
  }
  return std::nullopt;
}

// Problems are reported through writeError, as in toJson, so they carry the invalid-value code
// rather than the corrupt-data code.
std::optional<Value> fromJson(const nlohmann::json& json, Error* error) {
  try {
    return valueOf(json, 0);
  } catch (const Failure& failure) {
    setError(error, writeError(failure.what));
  }
  return std::nullopt;
}

}  // namespace vantrel::platform::keyed
