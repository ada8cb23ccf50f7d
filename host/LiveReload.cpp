#include "host/LiveReload.h"

#include "editions/VNTFileManagement.h"
#include "platform/Context.h"

namespace vantrel::host {

namespace {

namespace fs = std::filesystem;

// Editors save in bursts (a temporary file, a rename, a touch): one copy
// once they are done, well inside the 300 ms a reload may take.
constexpr std::chrono::milliseconds kQuiet{60};

std::set<fs::path> filesUnder(const fs::path& root) {
  std::set<fs::path> found;
  const bool walked = files().enumerate(
      root,
      [&](const platform::DirectoryEntry& entry) {
        if (!entry.isDirectory) found.insert(entry.path.lexically_relative(root));
      },
      [](const Error&, const fs::path&) { return true; });
  if (!walked) found.clear();
  return found;
}

}  // namespace

LiveReload::LiveReload(platform::WebKitApplication& application)
    : application_(application),
      known_(filesUnder(VNTFileManagement::coreFilesDirectory())),
      watcher_(platform::GioFolderWatcher::start(VNTFileManagement::coreFilesDirectory(), kQuiet,
                                                 [this] { sync(); })) {
  if (watcher_)
    logf("Watching %s: saved changes reload the page.",
         VNTFileManagement::coreFilesDirectory().c_str());
  else
    logf("Cannot watch %s; pages do not reload on their own.",
         VNTFileManagement::coreFilesDirectory().c_str());
}

LiveReload::~LiveReload() = default;

void LiveReload::syncBeforeLaunch() {
  const fs::path data = VNTFileManagement::applicationDataDirectory();
  if (!files().isDirectory(data)) return;
  VNTFileManagement::copyTree(VNTFileManagement::coreFilesDirectory(), data,
                              platform::Durability::Deferred);
}

void LiveReload::sync() {
  const fs::path source = VNTFileManagement::coreFilesDirectory();
  const fs::path data = VNTFileManagement::applicationDataDirectory();
  const auto current = filesUnder(source);
  // Each copy is replaced whole, and only under the data directory; a
  // developer's save needs no sync to disk: the next launch copies again.
  const bool copied = VNTFileManagement::copyTree(source, data, platform::Durability::Deferred);
  int removed = 0;
  for (const auto& relative : known_) {
    if (current.count(relative)) continue;
    Error error;
    if (files().removeItem(data / relative, &error))
      ++removed;
    else if (error.code != 260)
      logf("Could not remove %s: %s", (data / relative).c_str(), error.description.c_str());
  }
  known_ = current;
  logf("www/ changed: %zu files copied%s, %d removed; reloading the page.", current.size(),
       copied ? "" : " (some failed)", removed);
  if (auto view = application_.pageView()) view->load(view->currentURL());
}

}  // namespace vantrel::host
