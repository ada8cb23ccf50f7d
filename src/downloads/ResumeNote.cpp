#include "downloads/ResumeNote.h"

#include <nlohmann/json.hpp>

#include "platform/Context.h"
#include "platform/JsonText.h"

namespace vantrel {

using nlohmann::json;

namespace {

// A note is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaximumNoteSize = 16 * 1024;

}  // namespace

bool ResumeNote::usableValidator(std::string_view validator) {
  if (validator.empty() || validator.size() > 1024 || validator.starts_with("W/")) return false;
  for (const char c : validator)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

fs::path ResumeNote::pathFor(const fs::path& zipFile) {
  return fs::path(zipFile).concat(".resume");
}

std::optional<ResumeNote> ResumeNote::read(const fs::path& zipFile) {
  const fs::path path = pathFor(zipFile);
  const auto length = files().fileLength(path, nullptr);
  if (!length || *length > kMaximumNoteSize) return std::nullopt;
  const auto text = files().readFile(path, nullptr);
  const auto parsed = text ? platform::parseJsonText(*text, nullptr, 4) : std::nullopt;
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto string = [&](const char* key) -> const std::string* {
    const auto found = parsed->find(key);
    return found != parsed->end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                        : nullptr;
  };
  const auto size = parsed->find("length");
  const std::string* url = string("url");
  const std::string* validator = string("validator");
  const std::string* sha256 = string("sha256");
  if (!url || !validator || !sha256 || !usableValidator(*validator) || size == parsed->end() ||
      !size->is_number_integer() || size->get<std::int64_t>() <= 0)
    return std::nullopt;
  return ResumeNote{*url, *validator, size->get<std::int64_t>(), *sha256};
}

bool ResumeNote::write(const fs::path& zipFile, Error* error) const {
  const json note{{"url", url}, {"validator", validator}, {"length", length}, {"sha256", sha256}};
  // Renamed into place but not synced: this runs on the main loop, and a
  // note that a power cut loses or leaves empty only costs the resume (an
  // unreadable note discards the partial package), never a wrong install.
  return files().writeFileAtomically(pathFor(zipFile),
                                     note.dump(-1, ' ', false, json::error_handler_t::replace),
                                     platform::Durability::Deferred, error);
}

}  // namespace vantrel
