/*
 * Maps edition ids to folder names and back, and sorts a page address into edition content,
 * packaged app content or neither. pageKindOf strips the data directory from the path and judges
 * the rest: a first component that is an edition's folder name decides before isPackagedFile is
 * asked.
 */
#include "editions/EditionFolders.h"

#include <charconv>

#include "platform/FileURL.h"

namespace vantrel {

std::string editionDirectoryName(EditionID editionID) { return std::to_string(editionID); }

std::optional<EditionID> editionIDFromDirectoryName(std::string_view name) {
  EditionID id = 0;
  const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (failure != std::errc() || end != name.data() + name.size()) return std::nullopt;
  // from_chars reads "007" completely as 7, but 7 is written back as "7", so the padded name is
  // refused; "-0" fails the same way.
  if (editionDirectoryName(id) != name) return std::nullopt;
  return id;
}

PageKind pageKindOf(std::string_view pageURL, const std::filesystem::path& dataDirectory,
                    const std::function<bool(const std::filesystem::path&)>& isPackagedFile) {
  const auto page = pathFromFileURL(pageURL);
  if (!page || !page->is_absolute() || !dataDirectory.is_absolute()) return PageKind::Outside;
  const auto normalPage = page->lexically_normal();
  const auto normalFolder = dataDirectory.lexically_normal();
  auto pageIt = normalPage.begin();
  for (auto folderIt = normalFolder.begin(); folderIt != normalFolder.end(); ++folderIt) {
    if (folderIt->empty()) continue;  // the trailing slash of a folder
    // Whole components are compared, so with a data directory of /data the page /data2/x.html is
    // outside.
    if (pageIt == normalPage.end() || *pageIt != *folderIt) return PageKind::Outside;
    ++pageIt;
  }
  std::filesystem::path relative;
  for (; pageIt != normalPage.end(); ++pageIt) {
    if (*pageIt == ".." || *pageIt == ".") return PageKind::Outside;
    if (!pageIt->empty()) relative /= *pageIt;
  }
  if (relative.empty()) return PageKind::Outside;  // the folder itself is no page
  if (editionIDFromDirectoryName(relative.begin()->native())) return PageKind::Edition;
  return isPackagedFile(relative) ? PageKind::App : PageKind::Edition;
}

}  // namespace vantrel
