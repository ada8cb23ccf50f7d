/*
 * Turns the file events of a folder tree into one callback per burst. State::watch puts a GIO
 * monitor on a folder and on those below it; the monitors report to onChanged, which adds or drops
 * monitors as folders come and go and restarts a single timer. When the timer runs out, onQuiet
 * calls `changed`. Signals and timer hold a raw pointer to the State, so its destructor has to
 * detach them all.
 */
#include "platform/linux/window/GioFolderWatcher.h"

#include <gio/gio.h>

#include <map>

namespace vantrel::platform {

namespace {
// A tree deeper than this is not a web application's folder; the watch
// stops there rather than follow a loop of links.
constexpr int kMaxDepth = 32;
}  // namespace

struct GioFolderWatcher::State {
  std::chrono::milliseconds quiet;
  std::function<void()> changed;
  std::map<std::string, GFileMonitor*> monitors;
  guint timer = 0;

  ~State() {
    if (timer != 0) g_source_remove(timer);
    for (auto& [path, monitor] : monitors) {
      // Disconnecting comes first, so that a monitor still referenced elsewhere cannot call into a
      // State that is gone.
      g_signal_handlers_disconnect_by_data(monitor, this);
      g_file_monitor_cancel(monitor);
      g_object_unref(monitor);
    }
  }

  void watch(const std::filesystem::path& folder, int depth) {
    std::error_code code;
    // symlink_status does not follow links, so a link to a folder is not watched. A folder that
    // already has a monitor is skipped.
    if (depth > kMaxDepth || monitors.count(folder.string()) ||
        !std::filesystem::is_directory(std::filesystem::symlink_status(folder, code)))
      return;
    GFile* file = g_file_new_for_path(folder.c_str());
    GFileMonitor* monitor = g_file_monitor_directory(file, G_FILE_MONITOR_NONE, nullptr, nullptr);
    g_object_unref(file);
    if (monitor == nullptr) return;
    g_signal_connect(monitor, "changed", G_CALLBACK(&State::onChanged), this);
    monitors[folder.string()] = monitor;
    for (const auto& entry : std::filesystem::directory_iterator(folder, code))
      watch(entry.path(), depth + 1);
  }

  static void onChanged(GFileMonitor*, GFile* file, GFile*, GFileMonitorEvent event,
                        gpointer data) {
    auto* self = static_cast<State*>(data);
    if (event == G_FILE_MONITOR_EVENT_DELETED) {
      // A folder made again under the same name is watched again.
      char* path = g_file_get_path(file);
      if (path != nullptr) {
        // Only folders have an entry, so a deleted plain file changes nothing here.
        if (const auto found = self->monitors.find(path); found != self->monitors.end()) {
          g_signal_handlers_disconnect_by_data(found->second, self);
          g_file_monitor_cancel(found->second);
          g_object_unref(found->second);
          self->monitors.erase(found);
        }
        g_free(path);
      }
    }
    if (event == G_FILE_MONITOR_EVENT_CREATED) {
      char* path = g_file_get_path(file);
      if (path != nullptr) {
        // The new folder may already contain others, which watch also finds; for a plain file it
        // returns at once.
        self->watch(path, 0);
        g_free(path);
      }
    }
    // Each event starts the wait again: with `quiet` at 200 ms and events at 0 and 150 ms, the
    // call comes at about 350 ms.
    if (self->timer != 0) g_source_remove(self->timer);
    self->timer = g_timeout_add(static_cast<guint>(self->quiet.count()), &State::onQuiet, self);
  }

  static gboolean onQuiet(gpointer data) {
    auto* self = static_cast<State*>(data);
    // Cleared first, because this source ends on return and its id must not be removed later.
    self->timer = 0;
    self->changed();
    return G_SOURCE_REMOVE;
  }
};

GioFolderWatcher::GioFolderWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

GioFolderWatcher::~GioFolderWatcher() = default;

std::unique_ptr<GioFolderWatcher> GioFolderWatcher::start(const std::filesystem::path& root,
                                                          std::chrono::milliseconds quiet,
                                                          std::function<void()> changed) {
  // Lives on the heap so that its address, which the monitors hold, stays the same when the
  // watcher takes ownership.
  auto state = std::make_unique<State>();
  state->quiet = quiet;
  state->changed = std::move(changed);
  state->watch(root, 0);
  if (state->monitors.empty()) return nullptr;
  return std::unique_ptr<GioFolderWatcher>(new GioFolderWatcher(std::move(state)));
}

}  // namespace vantrel::platform
