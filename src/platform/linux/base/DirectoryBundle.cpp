/*
 * Opens a package folder and answers lookups for its files and its information dictionary. Opening
 * checks the folder, parses Info.plist through libplist into a JSON object and checks for www,
 * stopping at the first failure with an error. The parsed tree is converted recursively and freed
 * before the result is returned, so later lookups read only the JSON copy. Resource lookups go to
 * the disk each time.
 */
#include "platform/linux/base/DirectoryBundle.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace vantrel::platform {

namespace {

// Bounds the recursion on deeply nested input. The root is depth 0, so a node at depth 65 makes
// the whole conversion fail.
constexpr int kMaxDepth = 64;

std::optional<nlohmann::json> toJSON(plist_t node, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return nlohmann::json(value != 0);
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // The unsigned value is reinterpreted as signed: 2^64 - 1 comes out as -1.
      return nlohmann::json(static_cast<int64_t>(value));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return nlohmann::json(value);
    }
    case PLIST_STRING: {
      char* value = nullptr;
      plist_get_string_val(node, &value);
      nlohmann::json result = value ? std::string(value) : std::string();
      free(value);
      return result;
    }
    case PLIST_DATA: {
      char* value = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &value, &length);
      // The explicit length keeps zero bytes inside the data, where a plain C string would end at
      // the first one.
      nlohmann::json result = std::string(value ? value : "", value ? length : 0);
      free(value);
      return result;
    }
    case PLIST_DATE: {
      int32_t seconds = 0, microseconds = 0;
      // Seconds 1 and microseconds 500000 give 978307201.5.
      plist_get_date_val(node, &seconds, &microseconds);
      // Property-list dates count from 2001-01-01.
      return nlohmann::json(978307200.0 + seconds + microseconds / 1e6);
    }
    case PLIST_ARRAY: {
      nlohmann::json result = nlohmann::json::array();
      for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i) {
        auto item = toJSON(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        result.push_back(std::move(*item));
      }
      return result;
    }
    case PLIST_DICT: {
      nlohmann::json result = nlohmann::json::object();
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iterator, &key, &value);
        // A null key marks the end. The key is a copy to free here, while the value still belongs
        // to the tree and must not be freed.
        if (!key) break;
        std::string name(key);
        free(key);
        auto item = toJSON(value, depth + 1);
        if (!item) {
          free(iterator);
          return std::nullopt;
        }
        result[name] = std::move(*item);
      }
      free(iterator);
      return result;
    }
    default:
      // An unsupported node type fails the whole list rather than dropping one entry, since
      // callers pass the empty result upwards.
      return std::nullopt;
  }
}

}  // namespace

std::optional<nlohmann::json> propertyListToJSON(std::string_view bytes) {
  // The parser takes a 32-bit length, so larger input is refused before the cast below could cut
  // it short.
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  auto result = toJSON(root, 0);
  plist_free(root);
  return result;
}

std::shared_ptr<DirectoryBundle> DirectoryBundle::open(const std::filesystem::path& root,
                                                       Error* error) {
  const auto invalid = [&](const std::string& what) {
    setError(error, {"VantrelPackageErrorDomain", 1, what});
    return nullptr;
  };
  std::error_code ignored;
  // The error_code overload does not throw: a folder that cannot be examined counts as missing.
  if (!std::filesystem::is_directory(root, ignored))
    return invalid("the package folder " + root.string() + " does not exist");
  std::ifstream in(root / "Info.plist", std::ios::binary);
  if (!in) return invalid("the package " + root.string() + " has no Info.plist");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto info = propertyListToJSON(bytes.str());
  if (!info || !info->is_object())
    return invalid("the Info.plist of " + root.string() + " is not a property-list dictionary");
  if (!std::filesystem::is_directory(root / "www", ignored))
    return invalid("the package " + root.string() + " has no www folder");
  // An absolute root keeps later lookups independent of changes to the working directory. The
  // constructor is private, which rules out make_shared.
  return std::shared_ptr<DirectoryBundle>(
      new DirectoryBundle(std::filesystem::absolute(root).lexically_normal(), std::move(*info)));
}

std::optional<std::filesystem::path> DirectoryBundle::pathForResource(
    const std::string& name, const std::string& extension, const std::string& subdirectory) const {
  const std::string file = extension.empty() ? name : name + "." + extension;
  // Resource names come from the package's own callers, but never let one
  // walk out of the package.
  const auto relative = (std::filesystem::path(subdirectory) / file).lexically_normal();
  // Checked after normalising, so only the net result counts: "www" with "../a" gives "a" and
  // passes, while "www" with "../../a" gives "../a" and is refused. An absolute name replaces the
  // subdirectory when joined, and is refused too.
  if (relative.is_absolute() || relative.empty() || *relative.begin() == "..") return std::nullopt;
  const auto path = root_ / relative;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return path;
}

std::optional<nlohmann::json> DirectoryBundle::infoValue(const std::string& key) const {
  // Matches top-level keys only; a dot in the key is not treated as a path.
  auto found = info_.find(key);
  if (found == info_.end()) return std::nullopt;
  return *found;
}

}  // namespace vantrel::platform
