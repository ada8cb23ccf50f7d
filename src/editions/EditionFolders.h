#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace vantrel {

using EditionID = std::int64_t;

// How the data directory tells the app's own files from editions' content.
// Each installed edition has a folder named by its id; the rest of what a
// page may show comes from the package's www/ folder. Pure: no platform
// service is used, so that the web content process (see
// webextension/PageIsolation.cpp) applies the very same rule.

// The name of an edition's folder in the data directory: its id in decimal.
std::string editionDirectoryName(EditionID editionID);

// The id whose folder is named `name`, or nothing when no edition's folder
// has that name ("007", "+7" and "7 " name none).
std::optional<EditionID> editionIDFromDirectoryName(std::string_view name);

enum class PageKind {
  // A file of the data directory that the package's www/ folder brought.
  App,
  // Any other file of the data directory: a page of an edition, or
  // anything else the shell or a download put there.
  Edition,
  // Not a file of the data directory at all.
  Outside,
};

// The kind of the page whose address is `pageURL`. `isPackagedFile` answers
// whether the package's www/ folder holds a file at a path relative to it.
// A page under an edition's folder is an edition's even when the package
// holds a file of the same name. Percent-escapes are decoded and "." and
// ".." resolved before anything is compared.
VANTREL_EXPORT PageKind
pageKindOf(std::string_view pageURL, const std::filesystem::path& dataDirectory,
           const std::function<bool(const std::filesystem::path&)>& isPackagedFile);

}  // namespace vantrel
