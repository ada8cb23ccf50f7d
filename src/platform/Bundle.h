#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vantrel::platform {

// The application package: a read-only folder with Info.plist, "www/" and an
// optional "Preloaded/". The core reads it only through this interface.
// The information dictionary is read once, when the package is opened, so
// answers about it never fail later; resource lookups look at the disk and
// answer nothing when the file is not (or no longer) there. Every operation
// may be called from any thread: the package never changes while it is
// open.
class Bundle {
 public:
  virtual ~Bundle() = default;

  // The package's resource folder (the folder that holds "www").
  virtual std::filesystem::path resourcePath() const = 0;

  // The file "<name>.<extension>" inside `subdirectory` of the resource
  // folder, when it exists as a regular file. An empty extension means the
  // name is the whole file name.
  virtual std::optional<std::filesystem::path> pathForResource(
      const std::string& name, const std::string& extension,
      const std::string& subdirectory) const = 0;

  // A value of the information dictionary (strings, numbers, booleans,
  // arrays and dictionaries as JSON), or nothing when the key is absent.
  virtual std::optional<nlohmann::json> infoValue(const std::string& key) const = 0;

  // The value under `key` when it is a string.
  std::optional<std::string> infoString(const std::string& key) const {
    auto v = infoValue(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }
};

}  // namespace vantrel::platform
