#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/Export.h"
#include "platform/SecretStore.h"

namespace vantrel::platform {

// Secrets kept one per file, named after the secret, in a folder that belongs
// to the store alone. The folder (and its missing parents) is created with
// mode 0700 on the first write, and a folder found open to others is narrowed
// to its owner; each file has mode 0600 and is replaced atomically, so a
// reader sees the old value or the new one, never a mix.
class VANTREL_EXPORT FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path directory);

  std::optional<std::string> secret(const std::string& name) const override;
  [[nodiscard]] bool setSecret(const std::string& name, const std::string& value,
                               Error* error) override;
  [[nodiscard]] bool removeSecret(const std::string& name, Error* error) override;

  const std::filesystem::path& directory() const { return directory_; }

  // Whether `name` is one this store accepts: a valid SecretStore name of at
  // most kMaxNameLength characters, so that its file and temporary file
  // names fit the file system's limit.
  static constexpr std::size_t kMaxNameLength = 200;
  static bool isValidName(const std::string& name);

 private:
  std::filesystem::path directory_;
};

}  // namespace vantrel::platform
