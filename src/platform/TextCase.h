#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform {

// Case mapping from the system's Unicode tables.
class TextCase {
 public:
  virtual ~TextCase() = default;

  // `text` lower-cased with the full Unicode case mapping, the same in every
  // locale (one character may become several: U+0130 becomes "i" and
  // U+0307). Bytes that are not valid UTF-8, NUL included, are kept as they
  // are. Never fails; any thread.
  virtual std::string lowercased(std::string_view text) const = 0;
};

}  // namespace vantrel::platform
