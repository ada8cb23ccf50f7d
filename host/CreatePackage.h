#pragma once

#include <filesystem>
#include <string>

namespace vantrel::host {

struct NewPackage {
  std::filesystem::path folder;
  // Empty: "com.example." and the folder's name in letters and digits.
  std::string identifier;
  // Empty: the folder's name.
  std::string name;
};

// Writes a package that runs at once into `package.folder`, which must not
// exist or be empty. False, with a sentence in `why`, when the folder is in
// use, the identifier or the name cannot be used, or a file cannot be
// written (what was written is then removed). Fills in the defaults.
bool createPackage(NewPackage& package, std::string* why);

}  // namespace vantrel::host
