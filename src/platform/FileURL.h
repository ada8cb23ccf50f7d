#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace vantrel {

// The absolute text of the file URL of `path` ("file:///..."), with a
// trailing slash for a directory. Characters that may not stand in a URL
// path are percent-escaped.
VANTREL_EXPORT std::string fileURLString(const std::filesystem::path& path, bool isDirectory);

// The path of a "file:" URL (percent-escapes decoded), or nothing when the
// text is not an absolute file URL on this machine.
VANTREL_EXPORT std::optional<std::filesystem::path> pathFromFileURL(std::string_view url);

// The last component of a URL's path, percent-escapes decoded, a trailing
// slash ignored ("page_1.html" for ".../page%5F1.html/?q"; empty for a
// URL without a path). An escape that decodes to NUL leaves it undecoded.
std::string lastPathComponentOfURL(std::string_view url);

}  // namespace vantrel
