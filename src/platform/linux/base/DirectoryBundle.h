#pragma once

#include <filesystem>
#include <optional>

#include "platform/Bundle.h"
#include "platform/Error.h"
#include "platform/Export.h"

namespace vantrel::platform {

// A package directory: "Info.plist" (XML or binary) beside "www/" and an
// optional "Preloaded/". The information dictionary is read once, at open.
class VANTREL_EXPORT DirectoryBundle final : public Bundle {
 public:
  // Opens `root`. Fails when the folder, its "Info.plist" (as a readable
  // dictionary) or its "www" folder is missing.
  static std::shared_ptr<DirectoryBundle> open(const std::filesystem::path& root, Error* error);

  std::filesystem::path resourcePath() const override { return root_; }
  std::optional<std::filesystem::path> pathForResource(
      const std::string& name, const std::string& extension,
      const std::string& subdirectory) const override;
  std::optional<nlohmann::json> infoValue(const std::string& key) const override;

 private:
  DirectoryBundle(std::filesystem::path root, nlohmann::json info)
      : root_(std::move(root)), info_(std::move(info)) {}

  std::filesystem::path root_;
  nlohmann::json info_;
};

// Reads a property list (XML or binary) as JSON: dictionaries, arrays,
// strings, integers, reals and booleans; dates become seconds since 1970
// and data becomes its bytes as a string. Nothing when it cannot be parsed.
VANTREL_EXPORT std::optional<nlohmann::json> propertyListToJSON(std::string_view bytes);

}  // namespace vantrel::platform
