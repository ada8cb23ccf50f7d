#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace vantrel::platform {

// Every JSON text that comes from outside the shell (host lines, web view
// messages, preference values, web service answers, stored files) is read
// through parseJsonText.
//
// Copying, comparing, printing and redacting a value all walk it
// recursively, so a value deeper than this could exhaust the stack of
// whoever walks it next. Real documents of this app nest a handful of
// levels; 200 leaves ample room.
inline constexpr int kMaxJsonNesting = 200;

// The deepest array/object nesting of JSON text, strings skipped; stops
// counting once it exceeds `limit` and answers that depth. Linear, no
// allocation.
VANTREL_EXPORT int jsonNestingDepth(std::string_view text, int limit);

// Whether `text` is one JSON value, at any depth and size (no value is
// built, and the check is iterative, so nothing recursive walks it).
// Never throws.
bool isJsonText(std::string_view text);

// The value of `text`, or nullopt (with the reason in `why` when given)
// when the text does not parse, nests deeper than `maxNesting` (a caller
// may hold a value to a tighter bound than kMaxJsonNesting, never a looser
// one), holds a NUL byte, or holds a number beyond the range of a double
// (such as 1e400). Never throws.
VANTREL_EXPORT std::optional<nlohmann::json> parseJsonText(std::string_view text,
                                                           std::string* why = nullptr,
                                                           int maxNesting = kMaxJsonNesting);

// Appends `text` to `out` as a JSON string, quotes included. Bytes that are
// not UTF-8 become U+FFFD, so the output is always valid JSON. Linear, and
// fast enough for strings of many megabytes (answers that carry a list of
// thousands of editions).
VANTREL_EXPORT void appendJsonString(std::string& out, std::string_view text);

}  // namespace vantrel::platform
