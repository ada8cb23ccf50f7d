#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The absolute text of the file URL of `path` ("file:///..."), with a
// trailing slash for a directory. Characters that may not stand in a URL
// path are percent-escaped.
std::string fileURLString(const std::filesystem::path& path, bool isDirectory);

// The path of a "file:" URL (percent-escapes decoded), or nothing when the
// text is not an absolute file URL on this machine.
std::optional<std::filesystem::path> pathFromFileURL(std::string_view url);

}  // namespace vantrel
