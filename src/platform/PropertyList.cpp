#include "platform/PropertyList.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/Utf8.h"

namespace vantrel::platform::plist {

namespace {

// Its length is also the lowest offset an object may have, which keeps every payload start above
// 0.
constexpr std::string_view kMagic = "bplist00";
// Six bytes the reader ignores, two width bytes and three 8-byte numbers: 6 + 2 + 24 = 32.
constexpr std::size_t kTrailerSize = 32;
constexpr const char* kNulInString = "a string contains a NUL character";
constexpr const char* kNotUtf8 = "a string is not valid UTF-8";

// Estimated memory of one object copied out of the list, apart from its text
// or bytes.
constexpr std::uint64_t kNodeCost = 64;

// Reads `size` bytes, highest first; 01 2C gives 300. Above 8 bytes the leading ones would be
// shifted out, so callers pass at most 8 and have checked the extent already.
std::uint64_t bigEndian(const unsigned char* bytes, unsigned size) {
  // Offsets, references and small numbers take one or two bytes.
  if (size == 1) return bytes[0];
  if (size == 2) return std::uint64_t{bytes[0]} << 8 | bytes[1];
  std::uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

void appendBigEndian(std::string& out, std::uint64_t value, unsigned size) {
  // The test decrements before the body runs, so `i` goes from size - 1 down to 0 without
  // wrapping: 300 in two bytes gives 01, then 2C.
  for (unsigned i = size; i-- > 0;) out += static_cast<char>(value >> (8 * i));
}

// Integer widths accepted in offsets and references.
bool supportedWidth(unsigned size) {
  // Three bytes are accepted on reading although widthFor never picks them. Zero is refused, which
  // the division by the offset width in the constructor depends on.
  return size == 1 || size == 2 || size == 3 || size == 4 || size == 8;
}

// Answers powers of two only, so that countr_zero turns a width into the exponent that length and
// integer markers store.
unsigned widthFor(std::uint64_t value) {
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  if (value <= 0xFFFFFFFF) return 4;
  return 8;
}

// `point` must be a Unicode scalar value; surrogates have to be joined before the call. For
// example 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

// The marker of a collection or a sized scalar with its length: in the low
// nibble when it fits, else in an integer object that follows.
void appendMarker(std::string& out, unsigned type, std::uint64_t length) {
  // 15 itself cannot stay in the nibble, because 0xF announces the integer. For type 5, a length
  // of 14 gives 5E, 15 gives 5F 10 0F and 300 gives 5F 11 01 2C.
  if (length < 0xF) {
    out += static_cast<char>((type << 4) | length);
    return;
  }
  out += static_cast<char>((type << 4) | 0xF);
  const unsigned width = widthFor(length);
  out += static_cast<char>(0x10 | std::countr_zero(width));
  appendBigEndian(out, length, width);
}

// A negative value needs all 8 bytes: -1 in one byte would read back as 255. 200 fits one byte and
// becomes 10 C8.
void appendInteger(std::string& out, std::int64_t value) {
  // Readers take 1, 2 and 4 bytes as unsigned and 8 bytes as signed.
  const unsigned width = value < 0 ? 8 : widthFor(static_cast<std::uint64_t>(value));
  out += static_cast<char>(0x10 | std::countr_zero(width));
  appendBigEndian(out, static_cast<std::uint64_t>(value), width);
}

void appendUid(std::string& out, std::uint64_t value) {
  const unsigned width = widthFor(value);
  // Unlike an integer marker, the nibble holds the width less one, not its exponent: four bytes
  // give 0x83, where an integer has 0x12.
  out += static_cast<char>(0x80 | (width - 1));
  appendBigEndian(out, value, width);
}

// How many bytes from the start are ASCII other than NUL, counted eight at
// a time and stopping at the first eight that hold another: archived text
// is nearly all ASCII.
std::size_t plainAsciiPrefix(std::string_view text) {
  constexpr std::uint64_t kLow = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::size_t i = 0;
  for (std::uint64_t word; text.size() - i >= sizeof word; i += sizeof word) {
    std::memcpy(&word, text.data() + i, sizeof word);
    if (((word | ((word - kLow) & ~word)) & kHigh) != 0) break;
  }
  return i;
}

// Whether every byte is ASCII other than NUL.
bool isPlainAscii(std::string_view text) {
  for (std::size_t i = plainAsciiPrefix(text); i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

// Text that is not ASCII, stored as UTF-16 as Foundation stores it. `text`
// has passed checkText.
void appendUtf16String(std::string& out, std::string_view text) {
  std::vector<std::uint16_t> units;
  // Enough without growing, as UTF-8 never has fewer bytes than UTF-16 has units.
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte alone tells how many bytes follow. This holds only for validated text: a stray
    // continuation byte would pass as a lead, and a cut sequence would be read past its end.
    const std::size_t extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    // The mask drops the length bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // further bytes. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    std::uint32_t point = extra == 0 ? c : c & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) point = (point << 6) | (text[i + k] & 0x3F);
    i += extra + 1;
    if (point >= 0x10000) {
      // Splits the 20 bits left after the subtraction over two surrogates: 0x1F600 leaves 0xF600,
      // giving D83D and DE00.
      point -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (point >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(point));
    }
  }
  // The length counts UTF-16 units, a pair as two, and precedes them, so the units are collected
  // before anything is written.
  appendMarker(out, 0x6, units.size());
  for (const std::uint16_t unit : units) appendBigEndian(out, unit, 2);
}

// The offset table and the trailer after the objects in `out`.
void appendTrailer(std::string& out, const std::vector<std::uint64_t>& offsets, unsigned refWidth,
                   std::uint64_t top) {
  // Every object starts before the table, so a width that holds the table's own offset holds all
  // the entries too. `out` must begin with the header, as the offsets count from its first byte.
  const std::uint64_t table = out.size();
  const unsigned offsetWidth = widthFor(table);
  for (const std::uint64_t offset : offsets) appendBigEndian(out, offset, offsetWidth);
  out.append(6, '\0');
  out += static_cast<char>(offsetWidth);
  out += static_cast<char>(refWidth);
  appendBigEndian(out, offsets.size(), 8);
  appendBigEndian(out, top, 8);
  appendBigEndian(out, table, 8);
}

}  // namespace

void fail(std::string what) { throw Failure{std::move(what)}; }

const char* textProblem(std::string_view text) {
  std::size_t i = plainAsciiPrefix(text);
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return kNulInString;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) return kNotUtf8;
    i += length;
  }
  return nullptr;
}

void checkText(std::string_view text) {
  if (const char* problem = textProblem(text)) fail(problem);
}

std::uint64_t expansionBudget(std::size_t inputSize) {
  // 64 MiB plus 256 bytes for each byte of input: 1 MiB of input may expand to 320 MiB. The fixed
  // part lets small lists share values freely.
  return (std::uint64_t{64} << 20) + std::uint64_t{256} * inputSize;
}

// ---------------------------------------------------------------------------
// Reading

BinaryReader::BinaryReader(std::string_view bytes)
    : data_(reinterpret_cast<const unsigned char*>(bytes.data())) {
  const std::uint64_t size = bytes.size();
  if (!bytes.starts_with(kMagic)) fail("the data is not a binary property list");
  // At least 40 bytes, so that the trailer lies inside the data and `size - kTrailerSize` below
  // cannot wrap.
  if (size < kMagic.size() + kTrailerSize) fail("the binary property list is truncated");
  const unsigned char* trailer = data_ + size - kTrailerSize;
  offsetWidth_ = trailer[6];
  refWidth_ = trailer[7];
  count_ = bigEndian(trailer + 8, 8);
  top_ = bigEndian(trailer + 16, 8);
  end_ = bigEndian(trailer + 24, 8);
  if (!supportedWidth(offsetWidth_) || !supportedWidth(refWidth_)) {
    fail("the binary property list has unsupported integer sizes");
  }
  // Must come before the count check, whose subtraction relies on the table starting no later than
  // the trailer.
  if (end_ < kMagic.size() || end_ > size - kTrailerSize) {
    fail("the binary property list's offset table is misplaced");
  }
  // Divides, since a hostile count times the width could overflow. With 100 bytes, a table at 60
  // and one-byte offsets, 100 - 32 - 60 leaves room for 8 objects.
  if (count_ == 0 || count_ > (size - kTrailerSize - end_) / offsetWidth_) {
    fail("the binary property list's object count does not fit its offset table");
  }
  if (top_ >= count_) fail("the binary property list's top object is out of range");
  // Allocated only now that the input's size bounds the count. The items are zeroed, and a start
  // of 0 means not parsed yet.
  parsed_ = std::make_unique<Item[]>(count_);
}

inline std::uint64_t BinaryReader::offsetOf(std::uint64_t index) const {
  // `index` must be below count_, which item() checks; the constructor has verified that the table
  // holds that many entries.
  const std::uint64_t offset = bigEndian(data_ + end_ + index * offsetWidth_, offsetWidth_);
  if (offset < kMagic.size() || offset >= end_) {
    fail("a binary property list object offset is out of range");
  }
  return offset;
}

void BinaryReader::need(std::uint64_t pos, std::uint64_t length) const {
  // Compares with what is left instead of adding, so a huge length cannot overflow: with the end
  // at 100, position 98 allows 2 bytes. Length 0 right at the end passes.
  if (pos > end_ || length > end_ - pos) fail("a binary property list object is truncated");
}

// Reads the length that follows a marker whose low nibble is 0xF.
inline std::uint64_t BinaryReader::lengthAt(unsigned info, std::uint64_t& pos) const {
  // On entry `pos` is just past the marker, on return at the payload. The length itself is not yet
  // held against the data; that is left to parse.
  if (info != 0xF) return info;
  if (pos >= end_) fail("a binary property list object is truncated");
  const unsigned marker = data_[pos];
  // The length must be an integer object of 1, 2, 4 or 8 bytes; a wider one would not fit the
  // result.
  if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) {
    fail("a binary property list object has a malformed length");
  }
  const unsigned width = 1u << (marker & 0x0F);
  need(pos + 1, width);
  const std::uint64_t length = bigEndian(data_ + pos + 1, width);
  pos += 1 + width;
  return length;
}

// Inlined into the layout check, which parses every object in turn: the
// compiler then folds the check's own tests of the type into this dispatch.
__attribute__((always_inline)) inline void BinaryReader::parseInline(std::uint64_t index,
                                                                     Item& slot) const {
  using Type = Item::Type;
  std::uint64_t pos = offsetOf(index);
  const unsigned marker = data_[pos++];
  const unsigned info = marker & 0x0F;
  switch (marker >> 4) {
    case 0x0:
      if (info != 0x8 && info != 0x9) break;
      slot = {Type::kBoolean, false, info, pos, 0};
      return;
    case 0x1:
      if (info > 4) fail("a binary property list integer has an unsupported size");
      need(pos, std::uint64_t{1} << info);
      slot = {Type::kInteger, false, info, pos, 0};
      return;
    case 0x2:
      if (info != 2 && info != 3) fail("a binary property list real has an unsupported size");
      need(pos, std::uint64_t{1} << info);
      slot = {Type::kReal, false, info, pos, 0};
      return;
    case 0x3:
      if (info != 3) fail("a binary property list date has an unsupported size");
      need(pos, 8);
      slot = {Type::kDate, false, info, pos, 0};
      return;
    case 0x4:
    case 0x5: {
      const std::uint64_t length = lengthAt(info, pos);
      need(pos, length);
      slot = {marker >> 4 == 0x4 ? Type::kData : Type::kAscii, false, info, pos, length};
      return;
    }
    case 0x6: {
      const std::uint64_t units = lengthAt(info, pos);
      if (units > (end_ - pos) / 2) fail("a binary property list string is truncated");
      slot = {Type::kUtf16, false, info, pos, units};
      return;
    }
    case 0x8:
      if (info != 0 && info != 1 && info != 3 && info != 7) {
        fail("a binary property list reference has an unsupported size");
      }
      need(pos, info + 1);
      slot = {Type::kUid, false, info, pos, 0};
      return;
    case 0xA:
    case 0xC:
    case 0xD: {
      const bool dictionary = marker >> 4 == 0xD;
      const std::uint64_t members = lengthAt(info, pos);
      // Multiplied rather than divided: a division costs as much as the
      // rest of the parse. Neither side can overflow, as `members` is
      // checked against the size first.
      const std::uint64_t room = end_ - pos;
      if (members > room || members * refWidth_ * (dictionary ? 2 : 1) > room) {
        fail("a binary property list collection is truncated");
      }
      slot = {dictionary ? Type::kDictionary : Type::kArray, false, info, pos, members};
      return;
    }
    default:
      break;
  }
  fail("a binary property list object has an unknown type");
}

void BinaryReader::parse(std::uint64_t index, Item& slot) const { parseInline(index, slot); }

void BinaryReader::failOutOfRange() { fail("a binary property list reference is out of range"); }

std::uint64_t BinaryReader::wideReference(const unsigned char* bytes) const {
  return bigEndian(bytes, refWidth_);
}

bool BinaryReader::boolean(const Item& item) const { return item.info == 0x9; }

std::int64_t BinaryReader::integer(const Item& item) const {
  // 1, 2 and 4 bytes are unsigned, 8 bytes signed; of 16 bytes the low 8 count.
  const unsigned width = 1u << item.info;
  const unsigned skip = width > 8 ? width - 8 : 0;
  // The cast makes only 8-byte values negative: eight FF bytes give -1, while a single one gives
  // 255.
  return static_cast<std::int64_t>(bigEndian(data_ + item.start + skip, width - skip));
}

double BinaryReader::real(const Item& item) const {
  if (item.type == Item::Type::kInteger) return static_cast<double>(integer(item));
  // Nibble 2 means a four-byte float, widened on return. Dates are admitted with nibble 3 only, so
  // they take the double path.
  if (item.info == 2) {
    const auto bits = static_cast<std::uint32_t>(bigEndian(data_ + item.start, 4));
    return std::bit_cast<float>(bits);
  }
  return std::bit_cast<double>(bigEndian(data_ + item.start, 8));
}

std::uint64_t BinaryReader::wideUid(const Item& item) const {
  return bigEndian(data_ + item.start, item.info + 1);
}

std::string BinaryReader::text(const Item& item) const {
  if (item.type == Item::Type::kAscii) return std::string(ascii(item));
  if (item.type != Item::Type::kUtf16) fail("a binary property list string is expected");
  std::string result;
  result.reserve(item.length);
  const unsigned char* units = data_ + item.start;
  for (std::uint64_t i = 0; i < item.length; ++i) {
    std::uint32_t unit = (units[2 * i] << 8) | units[2 * i + 1];
    if (unit == 0) fail(kNulInString);
    if (unit >= 0xDC00 && unit <= 0xDFFF) fail("a string is not valid UTF-16");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const std::uint32_t low =
          i + 1 < item.length ? (units[2 * i + 2] << 8) | units[2 * i + 3] : 0;
      if (low < 0xDC00 || low > 0xDFFF) fail("a string is not valid UTF-16");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    appendUtf8(result, unit);
  }
  return result;
}

std::string_view BinaryReader::ascii(const Item& item) const {
  const std::string_view characters = data(item);
  if (!item.plain) checkText(characters);
  return characters;
}

bool BinaryReader::utf16Equals(const Item& item, std::string_view expected) const {
  // Converted in full, so that a malformed key fails wherever it is met.
  return text(item) == expected;
}

std::string_view BinaryReader::data(const Item& item) const {
  // A view into the reader's input, not a copy: it is valid only as long as those bytes.
  return {reinterpret_cast<const char*>(data_ + item.start), item.length};
}

// The cost that checkLayout charges for an object, apart from its members.
std::uint64_t ownCost(const Item& item) {
  switch (item.type) {
    case Item::Type::kAscii:
    case Item::Type::kData:
      return kNodeCost + item.length;
    case Item::Type::kUtf16:
      // One unit becomes at most three UTF-8 bytes, and a pair takes four for two units, so this
      // is an upper bound: 10 units cost 64 + 30 = 94.
      return kNodeCost + item.length * 3;
    default:
      return kNodeCost;
  }
}

// Writers put the members of a collection either all before it (as ours
// does, the top last) or all after it (the top first). In such a list no
// reference can close a cycle, so one pass over all the objects in that
// order measures each one's expanded cost and deepest path from the costs
// and paths of its members, without a walk. True when every object is sound
// and the top is within the bounds, so that the walk would find nothing
// either; false leaves the decision to the walk, which then fails or passes
// exactly as it would have.
//
// With `uids`, a UID also leads to its member of that array, which must
// come earlier in the same order, as it does in what our archiver writes:
// the pass then measures the object graph the UIDs make as well, and
// `expansion` says what it found below the top. Every tree it measures
// holds the tree without UIDs followed, so that true answers for both.
bool BinaryReader::layoutInOrder(std::uint64_t budget, const Item* uids,
                                 Expansion* expansion) const {
  const bool oneByte = refWidth_ == 1;
  if (top_ == count_ - 1)
    return oneByte ? layoutInOrder<true, true>(budget, uids, expansion)
                   : layoutInOrder<true, false>(budget, uids, expansion);
  if (top_ == 0)
    return oneByte ? layoutInOrder<false, true>(budget, uids, expansion)
                   : layoutInOrder<false, false>(budget, uids, expansion);
  return false;
}

// The pass itself, made for each order, and for the one-byte references of
// lists of fewer than 256 objects: both decide the reading and the test of
// every member.
template <bool membersFirst, bool oneByte>
bool BinaryReader::layoutInOrder(std::uint64_t budget, const Item* uids,
                                 Expansion* expansion) const {
  const std::uint64_t width = oneByte ? 1 : refWidth_;
  const auto indexAt = [&](std::uint64_t position) -> std::uint64_t {
    if constexpr (oneByte) {
      const std::uint64_t index = data_[position];
      if (index >= count_) failOutOfRange();
      return index;
    } else {
      return reference(position);
    }
  };
  const auto memberOf = [&](const Item& collection, std::uint64_t i) {
    return indexAt(collection.start + i * width);
  };
  const auto valueOf = [&](const Item& dictionary, std::uint64_t i) {
    return indexAt(dictionary.start + (dictionary.length + i) * width);
  };
  struct Measure {
    std::uint64_t cost;
    std::uint64_t objects;
    std::uint64_t depth;  // objects on the longest path down from here
  };
  // Left unset: each is written before anything reads it.
  const std::unique_ptr<Measure[]> measures(new Measure[count_]);
  try {
    for (std::uint64_t step = 0; step < count_; ++step) {
      const std::uint64_t index = membersFirst ? step : count_ - 1 - step;
      Item& object = parsed_[index];
      if (object.start == 0) parseInline(index, object);
      Measure measure{ownCost(object), 1, 1};
      if (object.type == Item::Type::kAscii) {
        const std::string_view text = data(object);
        if (isPlainAscii(text)) {
          parsed_[index].plain = true;
        } else if (text.find('\0') != std::string_view::npos) {
          return false;
        }
      }
      // Each member comes earlier in this order, so it is parsed and
      // measured already; false when it does not.
      const auto add = [&](std::uint64_t child) {
        if (membersFirst ? child >= index : child <= index) return false;
        measure.cost += measures[child].cost;
        measure.objects += measures[child].objects;
        measure.depth = std::max(measure.depth, measures[child].depth + 1);
        // Checked at every step, so that the sums cannot overflow.
        return measure.cost <= budget;
      };
      if (object.type == Item::Type::kDictionary) {
        // XML property lists write a UID as such a dictionary, which this
        // pass does not follow.
        if (uids && object.length == 1 && textEquals(item(memberOf(object, 0)), "CF$UID"))
          return false;
        // Following UIDs, the keys must be ASCII, as our archiver writes
        // them: a UTF-16 key may be malformed, which a reader of the graph
        // would find wherever it compares it.
        for (std::uint64_t i = 0; i < object.length; ++i) {
          const std::uint64_t key = memberOf(object, i);
          if (!add(key)) return false;
          const Item& name = parsed_[key];
          if (!name.isText() || (uids && name.type != Item::Type::kAscii)) return false;
        }
        for (std::uint64_t i = 0; i < object.length; ++i)
          if (!add(valueOf(object, i))) return false;
      } else if (object.type == Item::Type::kArray) {
        for (std::uint64_t i = 0; i < object.length; ++i)
          if (!add(memberOf(object, i))) return false;
      } else if (uids && object.type == Item::Type::kUid) {
        const std::uint64_t target = uid(object);
        if (target >= uids->length || !add(memberOf(*uids, target))) return false;
      }
      if (measure.cost > budget || measure.depth > std::uint64_t{kMaxNestingDepth} + 1)
        return false;
      measures[index] = measure;
    }
  } catch (const Failure&) {
    return false;
  }
  if (expansion) {
    const Measure& top = measures[top_];
    *expansion = {top.objects, top.cost - top.objects * kNodeCost, top.depth};
  }
  return true;
}

std::optional<BinaryReader::Expansion> BinaryReader::checkLayout(std::uint64_t budget,
                                                                 std::string_view table) const {
  if (const Item* uids = table.empty() ? nullptr : tableAt(table)) {
    Expansion expansion{};
    if (layoutInOrder(budget, uids, &expansion)) return expansion;
  }
  if (layoutInOrder(budget, nullptr, nullptr)) return std::nullopt;
  struct Layout {
    const BinaryReader& reader;
    std::uint64_t size() const { return reader.count_; }
    std::string name(std::uint64_t index) const {
      return "property list object " + std::to_string(index);
    }
    std::uint64_t expand(std::uint64_t index, std::vector<std::uint64_t>& children) const {
      const Item& item = reader.item(index);
      switch (item.type) {
        case Item::Type::kAscii:
          if (std::memchr(reader.data_ + item.start, 0, item.length) != nullptr) {
            fail(kNulInString);
          }
          return ownCost(item);
        case Item::Type::kArray:
        case Item::Type::kDictionary: {
          const bool dictionary = item.type == Item::Type::kDictionary;
          for (std::uint64_t i = 0; i < item.length; ++i) {
            const std::uint64_t child = reader.member(item, i);
            if (dictionary && !reader.item(child).isText()) {
              fail("a binary property list dictionary key is not a string");
            }
            children.push_back(child);
          }
          if (dictionary) {
            for (std::uint64_t i = 0; i < item.length; ++i) {
              children.push_back(reader.value(item, i));
            }
          }
          return kNodeCost;
        }
        default:
          return ownCost(item);
      }
    }
  };
  walkBounded(Layout{*this}, top_, budget, "the property list");
  return std::nullopt;
}

const Item* BinaryReader::tableAt(std::string_view key) const {
  // Read before the layout is checked: whatever is wrong is left for the
  // check to find and say.
  try {
    const Item& top = item(top_);
    if (top.type != Item::Type::kDictionary) return nullptr;
    const Item* table = find(top, key);
    return table && table->type == Item::Type::kArray ? table : nullptr;
  } catch (const Failure&) {
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Writing

BinaryWriter::Index BinaryWriter::scalar(std::string bytes) {
  // The key is the whole encoding, marker included, so the integer 1 and the real 1.0 stay apart.
  // The size passed in is the index a new object will get; for a known scalar it is ignored and
  // the earlier index returned.
  const auto [entry, added] = scalars_.try_emplace(std::move(bytes), objects_.size());
  if (added) objects_.push_back({&entry->first, {}, {}, {}});
  return entry->second;
}

BinaryWriter::Index BinaryWriter::collection(unsigned type, std::size_t length,
                                             std::vector<Index> members) {
  std::string marker;
  appendMarker(marker, type, length);
  // Collections are not uniqued: equal ones get an object each. For a dictionary `length` is the
  // number of entries, half the number of members.
  objects_.push_back({nullptr, std::move(marker), std::move(members), {}});
  return objects_.size() - 1;
}

BinaryWriter::Index BinaryWriter::boolean(bool value) {
  return scalar(std::string(1, value ? '\x09' : '\x08'));
}

BinaryWriter::Index BinaryWriter::integer(std::int64_t value) {
  std::string bytes;
  appendInteger(bytes, value);
  return scalar(std::move(bytes));
}

BinaryWriter::Index BinaryWriter::real(double value) {
  // Marker 0x23 is a real with exponent 3, hence 8 bytes. Uniquing goes by bits, so 0.0 and -0.0
  // are two objects.
  std::string bytes(1, '\x23');
  appendBigEndian(bytes, std::bit_cast<std::uint64_t>(value), 8);
  return scalar(std::move(bytes));
}

BinaryWriter::Index BinaryWriter::data(std::string_view bytes) {
  std::string encoded;
  appendMarker(encoded, 0x4, bytes.size());
  encoded += bytes;
  return scalar(std::move(encoded));
}

BinaryWriter::Index BinaryWriter::string(std::string_view text) { return this->text(text, true); }

BinaryWriter::Index BinaryWriter::stringInPlace(std::string_view text) {
  return this->text(text, false);
}

BinaryWriter::Index BinaryWriter::text(std::string_view text, bool copy) {
  checkText(text);
  if (isPlainAscii(text)) {
    if (const auto found = texts_.find(text); found != texts_.end()) return found->second;
    if (copy) text = copies_.emplace_back(text);
    std::string marker;
    appendMarker(marker, 0x5, text.size());
    objects_.push_back({nullptr, std::move(marker), {}, text});
    texts_.emplace(text, objects_.size() - 1);
    return objects_.size() - 1;
  }
  std::string encoded;
  appendUtf16String(encoded, text);
  return scalar(std::move(encoded));
}

BinaryWriter::Index BinaryWriter::uid(std::uint64_t value) {
  std::string bytes;
  appendUid(bytes, value);
  return scalar(std::move(bytes));
}

BinaryWriter::Index BinaryWriter::array(const std::vector<Index>& members) {
  return collection(0xA, members.size(), members);
}

BinaryWriter::Index BinaryWriter::dictionary(const std::vector<std::pair<Index, Index>>& entries) {
  std::vector<Index> members;
  members.reserve(entries.size() * 2);
  // Keys first, then values, the layout the reader's value() counts on: entries (1, 2) and (3, 4)
  // are stored as 1, 3, 2, 4.
  for (const auto& entry : entries) members.push_back(entry.first);
  for (const auto& entry : entries) members.push_back(entry.second);
  return collection(0xD, entries.size(), std::move(members));
}

std::string BinaryWriter::finish(Index top) const {
  // Indexes run up to the count less one, so a width that holds the count holds each of them.
  const unsigned refWidth = widthFor(objects_.size());
  // Sized once: an archive of many records is megabytes long.
  std::size_t size = kMagic.size() + kTrailerSize + objects_.size() * 8;
  for (const Object& object : objects_)
    size += object.scalar
                ? object.scalar->size()
                : object.marker.size() + object.text.size() + object.members.size() * refWidth;
  std::string out;
  out.reserve(size);
  out += kMagic;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(objects_.size());
  for (const Object& object : objects_) {
    // Taken before the object's bytes are appended, so that it points at the marker.
    offsets.push_back(out.size());
    // A scalar has neither text nor members, so the lines after this add nothing for it.
    out += object.scalar ? *object.scalar : object.marker;
    out += object.text;
    for (const Index member : object.members) appendBigEndian(out, member, refWidth);
  }
  appendTrailer(out, offsets, refWidth, top);
  return out;
}

// ---------------------------------------------------------------------------
// Writing in a given order

SequentialWriter::SequentialWriter(std::uint64_t count, std::size_t sizeHint)
    : count_(count), refWidth_(widthFor(count)) {
  offsets_.reserve(count);
  // Only a reservation: a `sizeHint` that is too low costs a regrowth, not a wrong result.
  out_.reserve(kMagic.size() + sizeHint + count * (2 + 8) + kTrailerSize);
  // The header goes in first, so that the buffer's size is at any time the offset of the next
  // object.
  out_ += kMagic;
}

SequentialWriter::Index SequentialWriter::begin() {
  if (offsets_.size() == count_) fail("the property list holds more objects than it announced");
  // Records where the next object starts, so each method must call begin() before it appends
  // anything.
  offsets_.push_back(out_.size());
  return offsets_.size() - 1;
}

SequentialWriter::Index SequentialWriter::string(std::string_view text) {
  checkText(text);
  const Index index = begin();
  if (isPlainAscii(text)) {
    appendMarker(out_, 0x5, text.size());
    out_ += text;
  } else {
    appendUtf16String(out_, text);
  }
  return index;
}

SequentialWriter::Index SequentialWriter::integer(std::int64_t value) {
  const Index index = begin();
  appendInteger(out_, value);
  return index;
}

SequentialWriter::Index SequentialWriter::uid(std::uint64_t value) {
  const Index index = begin();
  appendUid(out_, value);
  return index;
}

SequentialWriter::Index SequentialWriter::array(const std::vector<Index>& members) {
  const Index index = begin();
  appendMarker(out_, 0xA, members.size());
  // References are written as given, without a check against the count, because they may name
  // objects still to come.
  for (const Index member : members) appendBigEndian(out_, member, refWidth_);
  return index;
}

SequentialWriter::Index SequentialWriter::dictionary(
    const std::vector<std::pair<Index, Index>>& entries) {
  const Index index = begin();
  appendMarker(out_, 0xD, entries.size());
  for (const auto& entry : entries) appendBigEndian(out_, entry.first, refWidth_);
  for (const auto& entry : entries) appendBigEndian(out_, entry.second, refWidth_);
  return index;
}

std::string SequentialWriter::finish(Index top) && {
  // Earlier references may point at objects that were only announced; with fewer written, they
  // could lead past the offset table.
  if (offsets_.size() != count_) fail("the property list lacks objects it announced");
  appendTrailer(out_, offsets_, refWidth_, top);
  // Hands over the buffer itself, which is why finish needs an rvalue: the writer is spent
  // afterwards.
  return std::move(out_);
}

}  // namespace vantrel::platform::plist
