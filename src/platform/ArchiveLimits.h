#pragma once

// The bounds that keyed archives and the property lists they are stored in
// share, apart from either format's code.
namespace vantrel::platform::keyed {

// Deepest nesting of values accepted anywhere in the keyed-archive and
// property-list interfaces. Archives that the app writes nest a few levels;
// the bound keeps hostile input from exhausting the stack.
inline constexpr int kMaxNestingDepth = 256;

}  // namespace vantrel::platform::keyed
