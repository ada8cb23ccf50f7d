/*
 * Turns a folder of edition folders into a sorted list of editions, each with a zip package ready
 * to serve. For each numbered folder, load() checks the description and the first page, picks a
 * cover, and rebuilds the zip only when it is absent or older than what goes into it. Size,
 * digest, ETag and date are then read from the zip on disk, so they describe the same file whether
 * it was rebuilt or reused. A faulty edition fails the whole load, while a folder whose name is
 * not an id is merely reported as skipped.
 */
#include "Catalogue.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "Signing.h"

namespace vantrel::devserver {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The order is the order of preference: load() takes the first name that exists. These names are
// also kept out of the package when they lie at the top of the edition folder.
constexpr const char* kCoverNames[] = {"cover.svg", "cover.png", "cover.jpg"};
// An edition description is a few members; a bigger file is a mistake.
constexpr std::uintmax_t kMaxEditionFileSize = 64 * 1024;

// A file's modification time as an HTTP date ("Sun, 06 Nov 1994 08:49:37
// GMT"); empty when it cannot be read.
std::string httpDate(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  std::tm utc{};
  if (!::gmtime_r(&info.st_mtime, &utc)) return {};
  char text[64];
  // The C locale's names, as HTTP wants them.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_wday counts from Sunday and tm_mon from January, both from 0, so they index the tables
  // directly; tm_year counts from 1900.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

// Accepts only the plain decimal form of an id, so two folders cannot claim the same edition.
std::optional<std::int64_t> editionIdFromName(const std::string& name) {
  // Eighteen digits always fit in a signed 64-bit integer, whose largest value has nineteen.
  if (name.empty() || name.size() > 18) return std::nullopt;
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
  // The end check refuses names with a numeric start, such as "12a", where from_chars succeeds but
  // stops early.
  if (error != std::errc() || end != name.data() + name.size() || id < 0) return std::nullopt;
  if (std::to_string(id) != name) return std::nullopt;  // "007" is not edition 7's folder
  return id;
}

bool isHidden(const fs::path& path) { return path.filename().string().starts_with("."); }

// The regular files of the folder that go into the package, relative to it,
// sorted. Links are not followed: a package holds only the folder's own files.
std::vector<fs::path> packageFiles(const fs::path& folder, fs::file_time_type* newest) {
  std::vector<fs::path> files;
  *newest = std::max(*newest, fs::last_write_time(folder));
  // `newest` is raised along the way to the latest time among the folders and the packed files,
  // which load() compares with the zip's own time.
  fs::recursive_directory_iterator it(folder, fs::directory_options::none), end;
  for (; it != end; ++it) {
    const auto status = it->symlink_status();
    if (isHidden(it->path())) {
      // Skipping the entry alone would still let the iterator descend into a hidden folder and
      // pack what is inside.
      if (fs::is_directory(status)) it.disable_recursion_pending();
      continue;
    }
    // A folder's time changes when a file is added or removed.
    if (fs::is_directory(status)) *newest = std::max(*newest, fs::last_write_time(it->path()));
    if (!fs::is_regular_file(status)) continue;
    const fs::path relative = it->path().lexically_relative(folder);
    const std::string name = relative.string();
    // The name is the path relative to the edition folder, so "cover.png" is left out but
    // "images/cover.png" is packed. The skipped files' own times do not count towards `newest`
    // either.
    if (name == kEditionFile ||
        std::find(std::begin(kCoverNames), std::end(kCoverNames), name) != std::end(kCoverNames))
      continue;
    files.push_back(relative);
    *newest = std::max(*newest, fs::last_write_time(it->path()));
  }
  // Directory iteration has no defined order; sorting keeps the order of the zip's entries
  // independent of the file system.
  std::sort(files.begin(), files.end());
  return files;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Writes the zip to a temporary file beside `package`, then moves it into
// place, so a package on disk is always whole.
bool writePackage(const fs::path& folder, const std::vector<fs::path>& files,
                  const fs::path& package, std::string* error) {
  // Being in the same folder keeps the rename within one file system, where it replaces the old
  // package in one step.
  const fs::path partial = package.string() + ".partial";
  std::unique_ptr<archive, ArchiveDeleter> zip(archive_write_new());
  if (!zip || archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
      archive_write_open_filename(zip.get(), partial.c_str()) != ARCHIVE_OK) {
    *error = partial.string() + ": " + (zip ? archive_error_string(zip.get()) : "out of memory");
    return false;
  }
  std::vector<char> buffer(64 * 1024);
  for (const auto& relative : files) {
    const fs::path source = folder / relative;
    std::ifstream in(source, std::ios::binary);
    std::error_code sizeError;
    const auto size = fs::file_size(source, sizeError);
    if (!in || sizeError) {
      *error = source.string() + ": cannot be read";
      return false;
    }
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), relative.generic_string().c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // Every entry gets the same mode, whatever the source file's permissions are.
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    if (archive_write_header(zip.get(), entry.get()) != ARCHIVE_OK) {
      *error = source.string() + ": " + archive_error_string(zip.get());
      return false;
    }
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // The last read usually hits the end and fails the stream, yet gcount still tells how much
      // arrived. A file of 150,000 bytes comes as 65,536, 65,536 and 18,928; an empty one writes
      // no data.
      const auto got = in.gcount();
      if (got > 0 && archive_write_data(zip.get(), buffer.data(), static_cast<size_t>(got)) < 0) {
        *error = package.string() + ": " + archive_error_string(zip.get());
        return false;
      }
    }
  }
  // Closing writes the zip's central directory, so it must succeed before the rename, and a write
  // error may first show here.
  if (archive_write_close(zip.get()) != ARCHIVE_OK) {
    *error = package.string() + ": " + archive_error_string(zip.get());
    return false;
  }
  std::error_code renameError;
  fs::rename(partial, package, renameError);
  if (renameError) {
    *error = package.string() + ": " + renameError.message();
    return false;
  }
  return true;
}

// The members of the edition's "edition.json", checked so that the shell
// can build its edition record from them.
std::optional<ordered_json> readMembers(const fs::path& folder, std::int64_t id,
                                        std::string* error) {
  const fs::path file = folder / kEditionFile;
  std::error_code sizeError;
  const auto size = fs::file_size(file, sizeError);
  if (sizeError || size > kMaxEditionFileSize) {
    *error = file.string() + (sizeError ? ": " + sizeError.message() : ": too large");
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad JSON gives a discarded value, which is reported through
  // `error` like the other faults.
  ordered_json members = ordered_json::parse(text.str(), nullptr, false);
  const auto fail = [&](const std::string& why) {
    *error = file.string() + ": " + why;
    return std::nullopt;
  };
  if (members.is_discarded()) return fail("not valid JSON");
  if (!members.is_object()) return fail("not a JSON object");
  if (members.contains("edition_id") && members["edition_id"] != id)
    return fail("\"edition_id\" differs from the folder's name");
  const auto orientation = members.find("edition_orientation");
  // A number written as 1.0 is refused too, since JSON parsing stores it as a float.
  if (orientation == members.end() || !orientation->is_number_integer() || *orientation < 0 ||
      *orientation > 2)
    return fail("\"edition_orientation\" must be 0, 1 or 2");
  if (!members.contains("application_name") || !members["application_name"].is_string())
    return fail("\"application_name\" must be a string");
  for (const char* key : {"edition_title", "edition_summary"})
    if (members.contains(key) && !members[key].is_string())
      return fail(std::string("\"") + key + "\" must be a string");
  // ordered_json keeps insertion order, so the id comes first even when the file omits it or
  // places it later.
  ordered_json withId = {{"edition_id", id}};
  for (const auto& [key, value] : members.items())
    if (key != "edition_id") withId[key] = value;
  return withId;
}

}  // namespace

std::optional<Catalogue> Catalogue::load(const fs::path& editions, const fs::path& packages,
                                         std::string* error, std::vector<std::string>* skipped) {
  // The filesystem calls without an error_code throw; the catch below turns that into the same
  // result as the checked failures.
  try {
    if (!fs::is_directory(editions)) {
      *error = editions.string() + ": not a folder";
      return std::nullopt;
    }
    fs::create_directories(packages);
    Catalogue catalogue;
    for (const auto& entry : fs::directory_iterator(editions)) {
      if (isHidden(entry.path()) || !entry.is_directory()) continue;
      const auto id = editionIdFromName(entry.path().filename().string());
      if (!id) {
        skipped->push_back(entry.path().string());
        continue;
      }
      Edition edition;
      edition.id = *id;
      edition.folder = entry.path();
      auto members = readMembers(edition.folder, *id, error);
      if (!members) return std::nullopt;
      edition.members = std::move(*members);
      // symlink_status does not follow links, in step with packageFiles(): a linked first page
      // would otherwise pass here and be absent from the zip.
      if (!fs::is_regular_file(fs::symlink_status(edition.folder / "page_000.html"))) {
        *error = edition.folder.string() + ": has no page_000.html";
        return std::nullopt;
      }
      for (const char* name : kCoverNames)
        if (!edition.cover && fs::is_regular_file(fs::symlink_status(edition.folder / name)))
          edition.cover = edition.folder / name;

      fs::file_time_type newest = fs::file_time_type::min();
      const auto files = packageFiles(edition.folder, &newest);
      edition.package = packages / (std::to_string(*id) + ".zip");
      std::error_code timeError;
      const auto built = fs::last_write_time(edition.package, timeError);
      // A package that does not exist yet sets timeError and is built. One built at 10:00 is
      // rebuilt if a packed file changed at 10:05 and reused if the latest change was at 9:55.
      if ((timeError || built < newest) &&
          !writePackage(edition.folder, files, edition.package, error))
        return std::nullopt;
      edition.packageSize = fs::file_size(edition.package);
      const auto digest = fileSha256(edition.package);
      if (!digest) {
        *error = edition.package.string() + ": cannot be read";
        return std::nullopt;
      }
      edition.packageSha256 = *digest;
      // The double quotes are part of the ETag's syntax. Since the tag comes from the digest, it
      // changes with the package's bytes and not with its date.
      edition.etag = "\"" + hex(*digest) + "\"";
      edition.lastModified = httpDate(edition.package);
      catalogue.editions_.push_back(std::move(edition));
    }
    std::sort(catalogue.editions_.begin(), catalogue.editions_.end(),
              [](const Edition& a, const Edition& b) { return a.id < b.id; });
    return catalogue;
  } catch (const fs::filesystem_error& failure) {
    *error = failure.what();
    return std::nullopt;
  }
}

// The result points into this catalogue's own list, so it must not outlive the catalogue; an
// unknown id gives nullptr.
const Edition* Catalogue::find(std::int64_t id) const {
  for (const auto& edition : editions_)
    if (edition.id == id) return &edition;
  return nullptr;
}

std::string coverContentType(const fs::path& cover) {
  const auto extension = cover.extension().string();
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".png") return "image/png";
  // Covers found by load() have one of the three names in kCoverNames, so what remains here is
  // ".jpg".
  return "image/jpeg";
}

}  // namespace vantrel::devserver
