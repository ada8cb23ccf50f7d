#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vantrel::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  // When not 0, the content is this many zero bytes instead (deflated, it
  // costs next to nothing in the package).
  std::size_t zeros = 0;
};

// The bytes of a zip package holding `entries`, deflated, written by
// Python's zipfile: an implementation independent of the unzipper.
std::string makeZip(const std::vector<ZipEntry>& entries);

}  // namespace vantrel::testing
