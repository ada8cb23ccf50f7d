/*
 * Settles the identifier and the name, checks both, then writes the template's files with their
 * marks filled in. Nothing is written before the checks have passed, so a refusal leaves the
 * folder as it was. Once writing has begun, a failure removes the files again, and the folder too
 * unless it was there before.
 */
#include "host/CreatePackage.h"

#include <fstream>

#include "host/PackageTemplate.h"
#include "platform/Ascii.h"
#include "platform/linux/base/LinuxPlatform.h"

namespace vantrel::host {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNameBytes = 64;

// The name goes into HTML, XML and Markdown as it is, so it keeps to what
// none of them reads as markup.
bool isUsableName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (const char c : name) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would count as control
    // characters; as unsigned values they pass.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
    if (std::string_view("<>&\"'\\`|*_[]").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// A folder "My-Reader 2" gives "com.example.myreader2"; a path whose last part has no ASCII letter
// or digit gives "com.example.app".
std::string defaultIdentifier(const fs::path& folder) {
  std::string tail;
  for (const char c : folder.filename().string())
    if (platform::ascii::isLetterOrDigit(c))
      tail += platform::ascii::isDigit(c) || c >= 'a' ? c : static_cast<char>(c - 'A' + 'a');
  return "com.example." + (tail.empty() ? std::string("app") : tail.substr(0, 64));
}

std::string filled(std::string_view text, const NewPackage& package) {
  std::string out(text);
  for (const auto& [mark, value] :
       {std::pair<std::string, const std::string&>{"@APP_ID@", package.identifier},
        {"@APP_NAME@", package.name}}) {
    // The search resumes behind the inserted value, so a value holding its own mark could not loop
    // forever.
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size()))
      out.replace(at, mark.size(), value);
  }
  return out;
}

}  // namespace

bool createPackage(NewPackage& package, std::string* why) {
  std::error_code code;
  // A symbolic link is judged itself, not its target: even a link to an empty folder is refused.
  if (fs::exists(fs::symlink_status(package.folder, code)) &&
      !(fs::is_directory(fs::symlink_status(package.folder, code)) &&
        fs::is_empty(package.folder, code) && !code)) {
    *why = package.folder.string() + " already exists and is not an empty folder.";
    return false;
  }
  if (package.identifier.empty()) package.identifier = defaultIdentifier(package.folder);
  if (package.name.empty()) package.name = fs::absolute(package.folder).filename().string();
  if (!platform::isUsableBundleIdentifier(package.identifier)) {
    *why = "--id \"" + package.identifier +
           "\" is not a plain name: a letter or digit, then letters, digits, '.', '_' and '-' "
           "(such as com.example.reader).";
    return false;
  }
  if (!isUsableName(package.name)) {
    *why = "--name must be 1 to 64 characters without <>&\"'\\`|*_[] or control characters.";
    return false;
  }
  // Taken before create_directories makes the folder, since the cleanup below depends on it.
  const bool existed = fs::exists(package.folder, code);
  for (const auto& file : packageTemplate()) {
    const fs::path path = package.folder / fs::path(file.path);
    fs::create_directories(path.parent_path(), code);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string text = filled(file.contents, package);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a full disk shows in the stream before it is tested.
    out.close();
    if (code || !out) {
      *why = "Could not write " + path.string() + (code ? ": " + code.message() : ".");
      if (existed) {
        for (const auto& entry : fs::directory_iterator(package.folder, code))
          fs::remove_all(entry.path(), code);
      } else {
        fs::remove_all(package.folder, code);
      }
      return false;
    }
  }
  return true;
}

}  // namespace vantrel::host
