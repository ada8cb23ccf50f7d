/*
 * Gives the app one identity in the desktop session and uses it to find out whether it already
 * runs there. claimApplicationId names the program, then registers the id on the session bus. The
 * first instance stores its GtkApplication in the state behind claimed(); a later one activates
 * the first and reports that. The activation arrives in the first instance as a signal on its main
 * loop, which runs the handler from onPresentRequested. Opening a URI is separate and needs no
 * claim.
 */
#include "platform/linux/window/DesktopApplication.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

#include "platform/Log.h"
#include "platform/linux/window/WebKitContainer.h"

namespace vantrel::platform {

namespace {

constexpr std::size_t kLongestId = 255;

bool isIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

struct Claimed {
  GtkApplication* application = nullptr;
  std::function<void()> presentHandler;
};

Claimed& claimed() {
  static Claimed state;
  return state;
}

// Without an address GIO would try to start a bus of its own (X11
// autolaunch): a shell then waits for a daemon that nobody asked for.
bool sessionBusReachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  return runtime != nullptr && *runtime != '\0' &&
         std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

}  // namespace

// "com.example.2nd app" becomes "com.example._2nd_app", and "My App" becomes "app.My_App". An
// input without any usable element, such as "..", ends as "app.vantrel".
std::string desktopApplicationId(std::string_view identifier) {
  std::string id;
  std::string element;
  auto finishElement = [&] {
    if (element.empty()) return;
    if (element[0] >= '0' && element[0] <= '9') element.insert(element.begin(), '_');
    if (!id.empty()) id += '.';
    id += element;
    element.clear();
  };
  for (char c : identifier) {
    if (c == '.')
      finishElement();
    else
      element += isIdCharacter(c) ? c : '_';
  }
  // The last element has no dot behind it to finish it.
  finishElement();
  if (id.empty()) id = "vantrel";
  if (id.find('.') == std::string::npos) id = "app." + id;
  if (id.size() > kLongestId) {
    id.resize(kLongestId);
    // The cut can fall right behind a dot, and an application id must not end in one.
    if (id.back() == '.') id.back() = '_';
  }
  return id;
}

void setProgramIdentity(const std::string& applicationId) {
  static bool named = false;
  if (named) return;
  named = true;
  g_set_prgname(applicationId.c_str());
  gdk_set_program_class(applicationId.c_str());
}

ApplicationClaim claimApplicationId(const std::string& applicationId) {
  auto& state = claimed();
  // A repeated call after success returns here and does not register twice.
  if (state.application != nullptr) return ApplicationClaim::Primary;
  setProgramIdentity(applicationId);
  if (!sessionBusReachable() || !WebKitApplication::initializeToolkit())
    return ApplicationClaim::Unavailable;
  GtkApplication* application =
      gtk_application_new(applicationId.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    logf("Cannot register %s with the session: %s", applicationId.c_str(),
         error ? error->message : "unknown error");
    if (error) g_error_free(error);
    g_object_unref(application);
    return ApplicationClaim::Unavailable;
  }
  if (g_application_get_is_remote(G_APPLICATION(application))) {
    g_application_activate(G_APPLICATION(application));
    // The activation may still be queued in this process, which is about to end; the flush waits
    // until it has been sent.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application)))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    // Kept: the process ends now, and GIO has no way to let go of a
    // registration outside g_application_run.
    return ApplicationClaim::PresentedRunning;
  }
  // Registering also succeeds without a bus connection, but then says nothing about other
  // instances.
  if (g_application_get_dbus_connection(G_APPLICATION(application)) == nullptr) {
    g_object_unref(application);
    return ApplicationClaim::Unavailable;
  }
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer) {
                     logf("Another launch of the app asked for its window.");
                     // The handler is looked up when the signal arrives, so one set after the
                     // claim is used too.
                     if (claimed().presentHandler) claimed().presentHandler();
                   }),
                   nullptr);
  state.application = application;  // kept for the life of the process
  return ApplicationClaim::Primary;
}

GtkApplication* claimedApplication() { return claimed().application; }

void onPresentRequested(std::function<void()> handler) {
  claimed().presentHandler = std::move(handler);
}

bool openWithDefaultHandler(const std::string& uri, std::string* why) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return true;
  if (why) *why = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return false;
}

}  // namespace vantrel::platform
