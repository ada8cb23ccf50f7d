// Reading XML property lists through libplist.
#include "platform/linux/base/LibplistXmlConverter.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace vantrel::platform::plist {

namespace {

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// libplist aborts the process (an assertion) when asked for a key or string
// holding a NUL character, so none may reach it.
constexpr const char* kNulInString = "a string contains a NUL character";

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
      if (value > 0x10FFFF) fail("the XML property list has a malformed character reference");
    }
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
  if (text.find('\0') != std::string_view::npos) fail(kNulInString);
  checkCharacterReferences(text);
  // Room for <plist> and the elements around a value.
  const std::size_t limit = kMaxNestingDepth + 4;
  std::vector<std::string_view> open;
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    const std::string_view rest = text.substr(pos);
    if (rest.starts_with("<!--") || rest.starts_with("<![")) {
      fail("the XML property list contains comments or CDATA");
    }
    const std::size_t close = rest.find('>', 1);
    const std::size_t nextOpen = rest.find('<', 1);
    if (close == std::string_view::npos ||
        (nextOpen != std::string_view::npos && nextOpen < close)) {
      fail("the XML property list has an unterminated tag");
    }
    const std::string_view tag = rest.substr(0, close + 1);
    pos += close + 1;
    if (tag.starts_with("<?") || tag.starts_with("<!")) {
      if (tag.find('[') != std::string_view::npos) fail("the XML property list has a DTD subset");
      continue;
    }
    const bool closing = tag.starts_with("</");
    const std::string_view body = tag.substr(closing ? 2 : 1);
    const std::string_view name = body.substr(0, body.find_first_of(" \t\r\n/>"));
    if (closing) {
      if (open.empty() || open.back() != name) fail("the XML property list has unpaired tags");
      open.pop_back();
      continue;
    }
    // Quotes could hide the '/' of "/>" from one reader, so a tag with
    // attributes always counts as opening.
    const bool quoted = tag.find_first_of("\"'") != std::string_view::npos;
    if (!quoted && tag.ends_with("/>")) continue;
    if (open.size() >= limit) fail("the property list is nested too deeply");
    open.push_back(name);
  }
  if (!open.empty()) fail("the XML property list is truncated");
}

// libplist's binary writer cuts strings at their first invalid UTF-8
// sequence, so every string is checked first. The nesting is bounded by
// checkXmlNesting.
void checkStrings(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING:
    case PLIST_KEY: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      checkText(text != nullptr ? std::string_view(text, length) : std::string_view());
      return;
    }
    case PLIST_ARRAY: {
      const std::uint32_t size = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < size; ++i) checkStrings(plist_array_get_item(node, i));
      return;
    }
    case PLIST_DICT: {
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      if (iter == nullptr) fail("out of memory");
      const std::unique_ptr<void, decltype(&std::free)> guard(iter, &std::free);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key, &value);
        const std::unique_ptr<char, decltype(&std::free)> keyGuard(key, &std::free);
        if (value == nullptr) return;
        checkText(key != nullptr ? key : "");
        checkStrings(value);
      }
    }
    default:
      return;
  }
}

std::string convert(std::string_view xml) {
  if (xml.size() > std::numeric_limits<std::uint32_t>::max()) fail("the data is too large");
  checkXmlNesting(xml);
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  if (root == nullptr) fail("the data is not a property list");
  const PlistPtr tree(root);
  checkStrings(root);
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  if (bytes == nullptr) fail("the property list could not be converted");
  const std::unique_ptr<char, decltype(&plist_to_bin_free)> guard(bytes, &plist_to_bin_free);
  return std::string(bytes, length);
}

}  // namespace

std::optional<std::string> LibplistXmlConverter::binaryFromXml(std::string_view xml,
                                                               std::string& problem) const {
  try {
    return convert(xml);
  } catch (const Failure& failure) {
    problem = failure.what;
  } catch (const std::bad_alloc&) {
    problem = "out of memory";
  }
  return std::nullopt;
}

}  // namespace vantrel::platform::plist
