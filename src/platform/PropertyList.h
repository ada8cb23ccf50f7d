#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ArchiveLimits.h"

// The binary property list ("bplist00") that keyed archives are stored in,
// read in place and written directly, for the keyed-archive codec. Input is
// hostile: every read checks what it touches and fails with plist::Failure,
// which the codec turns into an Error at its entry points.
namespace vantrel::platform::plist {

using keyed::kMaxNestingDepth;

// Thrown by the reader, the writer and the codec, and caught at the codec's
// entry points only, so that each of the many checks takes one line.
struct Failure {
  std::string what;
};

[[noreturn]] void fail(std::string what);

// Why `text` cannot be a string of an archive, or null when it can:
// Foundation expects Unicode without NUL characters.
const char* textProblem(std::string_view text);

// Fails with textProblem's answer, if any.
void checkText(std::string_view text);

// Budget of the memory that reading may take, in bytes: generous for real
// archives, where one reference may stand for a large shared value, yet
// bounded for hostile ones.
std::uint64_t expansionBudget(std::size_t inputSize);

// Walks the graph reachable from `root` depth first, without recursion, and
// fails on a cycle, on a path of more than kMaxNestingDepth + 1 nodes, and
// when the tree that copying every shared node would build costs more than
// `budget`. Graph offers:
//   std::uint64_t size() const;  nodes are 0 .. size() - 1
//   std::uint64_t expand(std::uint64_t node, std::vector<std::uint64_t>& children) const;
//     appends the node's children (each below size()), returns its own cost
//   std::string name(std::uint64_t node) const;  for messages
// `what` names the whole graph in messages ("the object graph").
template <typename Graph>
void walkBounded(const Graph& graph, std::uint64_t root, std::uint64_t budget,
                 std::string_view what) {
  enum : std::uint8_t { kNew, kOnPath, kDone };
  struct Frame {
    std::uint64_t node;
    std::size_t begin;  // its children in `children`
    std::size_t next;
    std::size_t end;
    std::uint64_t cost;
  };
  std::vector<std::uint8_t> state(graph.size(), kNew);
  std::vector<std::uint64_t> cost(graph.size(), 0);
  std::vector<std::uint64_t> children;
  std::vector<Frame> path;
  // Enough for the archives the app writes, so that they walk without
  // growing these.
  children.reserve(256);
  path.reserve(16);
  const auto tooCostly = [&](std::uint64_t spent) {
    if (spent > budget) fail(std::string(what) + " expands beyond its budget");
  };
  const auto enter = [&](std::uint64_t node) {
    if (path.size() > static_cast<std::size_t>(kMaxNestingDepth)) {
      fail(std::string(what) + " is nested too deeply");
    }
    const std::size_t begin = children.size();
    const std::uint64_t own = graph.expand(node, children);
    tooCostly(own);
    if (children.size() == begin && !path.empty()) {
      // Most nodes are leaves: done at once, without a frame.
      cost[node] = own;
      state[node] = kDone;
      path.back().cost += own;
      tooCostly(path.back().cost);
      return;
    }
    path.push_back({node, begin, begin, children.size(), own});
    state[node] = kOnPath;
  };
  enter(root);
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.next < frame.end) {
      const std::uint64_t child = children[frame.next++];
      if (state[child] == kOnPath) fail(graph.name(child) + " contains itself");
      if (state[child] == kNew) {
        enter(child);
      } else {
        frame.cost += cost[child];
        tooCostly(frame.cost);
      }
      continue;
    }
    const Frame done = frame;
    path.pop_back();
    children.resize(done.begin);
    cost[done.node] = done.cost;
    state[done.node] = kDone;
    if (!path.empty()) {
      path.back().cost += done.cost;
      tooCostly(path.back().cost);
    }
  }
}

// One object of a binary property list, its extent checked.
struct Item {
  enum class Type : std::uint8_t {
    kBoolean,
    kInteger,
    kReal,
    kDate,
    kData,
    kAscii,
    kUtf16,
    kUid,
    kArray,  // also a set
    kDictionary,
  };
  Type type;
  // An ASCII string that checkLayout found free of NUL characters and of
  // bytes past 0x7F: text() copies it without checking it again.
  bool plain;
  unsigned info;        // the marker's low nibble
  std::uint64_t start;  // offset of the payload
  // Bytes of data and ASCII strings, UTF-16 units, members of an array,
  // entries of a dictionary.
  std::uint64_t length;

  bool isText() const { return type == Type::kAscii || type == Type::kUtf16; }
  bool isNumber() const { return type == Type::kInteger || type == Type::kReal; }
};

// A binary property list read in place: objects are parsed when first asked
// for. The bytes must outlive the reader; one thread at a time.
class BinaryReader {
 public:
  // Checks the header, the trailer and the offset table's extent.
  explicit BinaryReader(std::string_view bytes);

  std::uint64_t size() const { return count_; }
  std::uint64_t top() const { return top_; }

  // Object `index` (below size()). The reference stays valid as long as the
  // reader.
  const Item& item(std::uint64_t index) const {
    if (index >= count_) failOutOfRange();
    // Readers look at the same objects again and again (dictionary keys,
    // class descriptions), so each is parsed once.
    Item& slot = parsed_[index];
    if (slot.start == 0) parse(index, slot);
    return slot;
  }

  // The index of member `i` of an array, or of the i-th key of a dictionary;
  // value(dictionary, i) is the index of the i-th value.
  std::uint64_t member(const Item& collection, std::uint64_t i) const {
    return reference(collection.start + i * refWidth_);
  }
  std::uint64_t value(const Item& dictionary, std::uint64_t i) const {
    return reference(dictionary.start + (dictionary.length + i) * refWidth_);
  }
  // The value under `key`, the first when given twice, or null. A pointer
  // rather than an optional, which the compiler would keep in memory; it
  // stays valid as long as the reader.
  const Item* find(const Item& dictionary, std::string_view key) const {
    for (std::uint64_t i = 0; i < dictionary.length; ++i) {
      if (textEquals(item(member(dictionary, i)), key)) return &item(value(dictionary, i));
    }
    return nullptr;
  }

  bool boolean(const Item& item) const;
  std::int64_t integer(const Item& item) const;
  // A real, a date (seconds since 2001-01-01) or an integer.
  double real(const Item& item) const;
  std::uint64_t uid(const Item& item) const {
    // A UID takes 1, 2, 4 or 8 bytes; nearly all take one or two.
    const unsigned char* bytes = data_ + item.start;
    if (item.info == 0) return bytes[0];
    if (item.info == 1) return std::uint64_t{bytes[0]} << 8 | bytes[1];
    return wideUid(item);
  }
  // UTF-8, checked with textProblem.
  std::string text(const Item& item) const;
  // The characters of an ASCII string in place, checked as text() checks
  // them.
  std::string_view ascii(const Item& item) const;
  bool textEquals(const Item& item, std::string_view expected) const {
    if (item.type == Item::Type::kAscii) {
      return item.length == expected.size() &&
             std::memcmp(data_ + item.start, expected.data(), expected.size()) == 0;
    }
    return item.type == Item::Type::kUtf16 && utf16Equals(item, expected);
  }
  std::string_view data(const Item& item) const;

  // What the tree below the top expands to when each UID is followed to
  // its member of a table: its objects and its bytes of text and data,
  // counted as often as they are reached (a UTF-16 unit as three bytes),
  // and the objects on its longest path.
  struct Expansion {
    std::uint64_t objects;
    std::uint64_t bytes;
    std::uint64_t depth;
  };

  // Checks every object reachable from the top: its extent, its references,
  // string keys, and the walk's bounds with `budget`.
  //
  // When the top is a dictionary with an array under the key `table` (a
  // keyed archive's "$objects"), a UID stands for its member of that array.
  // If the list is laid out so that one pass in order can follow them,
  // answers what that graph expands to, for the caller to judge; the
  // check itself stays as above. Otherwise nothing.
  std::optional<Expansion> checkLayout(std::uint64_t budget, std::string_view table = {}) const;

 private:
  // Fills `slot` in place: a copy of a returned Item would wait on its
  // just-written parts.
  void parse(std::uint64_t index, Item& slot) const;
  // The same, defined in the reader's own source to be inlined into the
  // layout check's loop.
  inline void parseInline(std::uint64_t index, Item& slot) const;
  bool layoutInOrder(std::uint64_t budget, const Item* uids, Expansion* expansion) const;
  template <bool membersFirst, bool oneByte>
  bool layoutInOrder(std::uint64_t budget, const Item* uids, Expansion* expansion) const;
  const Item* tableAt(std::string_view key) const;
  std::uint64_t offsetOf(std::uint64_t index) const;
  bool utf16Equals(const Item& item, std::string_view expected) const;
  [[noreturn]] static void failOutOfRange();

  // The object index stored at `at`, checked.
  std::uint64_t reference(std::uint64_t at) const {
    const unsigned char* bytes = data_ + at;
    // Most archives have fewer than 65,536 objects.
    const std::uint64_t index = refWidth_ == 1   ? bytes[0]
                                : refWidth_ == 2 ? std::uint64_t{bytes[0]} << 8 | bytes[1]
                                                 : wideReference(bytes);
    if (index >= count_) failOutOfRange();
    return index;
  }
  std::uint64_t wideReference(const unsigned char* bytes) const;
  std::uint64_t wideUid(const Item& item) const;
  std::uint64_t lengthAt(unsigned info, std::uint64_t& pos) const;
  void need(std::uint64_t pos, std::uint64_t length) const;

  const unsigned char* data_;
  std::uint64_t end_ = 0;  // where the offset table starts
  unsigned offsetWidth_ = 0;
  unsigned refWidth_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t top_ = 0;
  // Every object once parsed; a start of 0 (inside the header, where no
  // payload starts) marks one not parsed yet.
  std::unique_ptr<Item[]> parsed_;
};

// Builds a binary property list object by object. Equal scalars are stored
// once; collections refer to other objects by index.
class BinaryWriter {
 public:
  using Index = std::uint64_t;

  BinaryWriter() = default;
  // Objects point at the keys of scalars_ and at copies_.
  BinaryWriter(const BinaryWriter&) = delete;
  BinaryWriter& operator=(const BinaryWriter&) = delete;

  Index boolean(bool value);
  Index integer(std::int64_t value);
  Index real(double value);
  Index data(std::string_view bytes);
  // Fails unless checkText accepts `text`.
  Index string(std::string_view text);
  // The same without a copy: `text` must stay alive and unchanged until
  // the writer goes.
  Index stringInPlace(std::string_view text);
  Index uid(std::uint64_t value);
  Index array(const std::vector<Index>& members);
  Index dictionary(const std::vector<std::pair<Index, Index>>& entries);

  // The bytes of the whole property list with `top` as its top object.
  std::string finish(Index top) const;

 private:
  struct Object {
    // A scalar's encoding, kept once as a key of scalars_ (whose keys stay
    // where they are), or null.
    const std::string* scalar = nullptr;
    std::string marker;          // a collection's or an ASCII string's marker and length
    std::vector<Index> members;  // a collection's references
    std::string_view text;       // an ASCII string's characters
  };

  Index scalar(std::string bytes);
  Index collection(unsigned type, std::size_t length, std::vector<Index> members);
  Index text(std::string_view text, bool copy);

  std::vector<Object> objects_;
  std::unordered_map<std::string, Index> scalars_;
  // ASCII strings by their characters, which live in the caller's text or
  // in copies_.
  std::unordered_map<std::string_view, Index> texts_;
  std::deque<std::string> copies_;
};

// Writes a binary property list whose objects the caller lays out itself,
// each at the next index, without uniquing: for large lists of a known
// shape, written in one buffer. The count of objects is given up front, as
// references are as wide as it needs.
class SequentialWriter {
 public:
  using Index = std::uint64_t;

  // `sizeHint`: about the bytes of the texts to come.
  SequentialWriter(std::uint64_t count, std::size_t sizeHint);

  // Each writes the next object and answers its index; members refer to
  // objects by index, written or still to come. Text must pass checkText.
  Index string(std::string_view text);
  Index integer(std::int64_t value);
  Index uid(std::uint64_t value);
  Index array(const std::vector<Index>& members);
  Index dictionary(const std::vector<std::pair<Index, Index>>& entries);

  // The bytes with `top` as the top object. Writing more objects than
  // announced, or finishing with fewer, fails.
  std::string finish(Index top) &&;

 private:
  Index begin();

  std::uint64_t count_;
  unsigned refWidth_;
  std::vector<std::uint64_t> offsets_;
  std::string out_;
};

// Converts XML property lists to the binary form, so that one reader
// serves both.
class XmlConverter {
 public:
  virtual ~XmlConverter() = default;

  // On success returns the bytes; on failure returns nothing and says why in
  // `problem`. Nesting, markup that could hide structure, NUL characters and
  // strings that are not UTF-8 are refused. Never throws; safe to call
  // concurrently from any threads.
  virtual std::optional<std::string> binaryFromXml(std::string_view xml,
                                                   std::string& problem) const = 0;
};

}  // namespace vantrel::platform::plist
