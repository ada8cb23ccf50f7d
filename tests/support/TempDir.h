#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::testing {

// A fresh directory "vantrel-<name>-XXXXXX" under `parent` (by default the
// system's temporary folder), removed with everything in it when the object
// goes. Throws when it cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& name = "test",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `file`, creating its parent folders.
void writeFile(const std::filesystem::path& file, std::string_view content);

// The whole content of `file` ("" when it cannot be read).
std::string readFile(const std::filesystem::path& file);

}  // namespace vantrel::testing
