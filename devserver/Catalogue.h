#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::devserver {

// One edition offered by the service, from its folder: the pages
// ("page_000.html", "page_001.html", ...) and the files they use, the file
// "edition.json" with the edition's members, and an optional cover
// ("cover.svg", "cover.png" or "cover.jpg").
struct Edition {
  std::int64_t id = 0;
  // The members of "edition.json", "edition_id" included.
  nlohmann::ordered_json members;
  std::filesystem::path folder;
  std::optional<std::filesystem::path> cover;
  // The zip package built from the folder, and its size in bytes.
  std::filesystem::path package;
  std::uintmax_t packageSize = 0;
  // The package's SHA-256 (raw, 32 bytes), and its validators for ranges:
  // a strong ETag (the digest) and Last-Modified (an HTTP date).
  std::string packageSha256;
  std::string etag;
  std::string lastModified;
};

inline constexpr const char* kEditionFile = "edition.json";

// The editions of an editions folder (one sub-folder per edition, named by
// its id), each with its zip package built into a packages folder. Read-only
// once loaded, so the server's threads share it freely.
class Catalogue {
 public:
  // Reads every edition and builds each package that is missing or older
  // than its folder's files. Nothing, with the reason in `error`, when the
  // folder or an edition in it cannot be used; folders that are not named by
  // a number are skipped and named in `skipped`.
  static std::optional<Catalogue> load(const std::filesystem::path& editions,
                                       const std::filesystem::path& packages, std::string* error,
                                       std::vector<std::string>* skipped);

  // In ascending order of id.
  const std::vector<Edition>& editions() const { return editions_; }
  const Edition* find(std::int64_t id) const;

 private:
  std::vector<Edition> editions_;
};

// The content type of a cover by its extension.
std::string coverContentType(const std::filesystem::path& cover);

}  // namespace vantrel::devserver
