/*
 * Hashes text only up to its first NUL, so "ab\0c" and "ab" share a digest.
 */
#include "common/MD5.h"

#include "platform/Context.h"

namespace vantrel {

std::string MD5(std::string_view text) {
  return Context::current().platform().integrity->md5Hex(text.substr(0, text.find('\0')));
}

}  // namespace vantrel
