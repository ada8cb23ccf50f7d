/*
 * Gives tests a scratch directory that lives as long as its object, and whole-file reading and
 * writing in binary mode, so bytes such as those of an archive pass through unchanged.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantrel::testing {

TempDir::TempDir(const std::string& name, const std::filesystem::path& parent) {
  std::string pattern = (parent / ("vantrel-" + name + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and afterwards `pattern`
  // holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace vantrel::testing
