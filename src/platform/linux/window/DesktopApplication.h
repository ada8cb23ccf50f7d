#pragma once

#include <functional>
#include <string>
#include <string_view>

typedef struct _GtkApplication GtkApplication;

namespace vantrel::platform {

// `identifier` (a package's CFBundleIdentifier) as a desktop application
// id: dot-separated elements of letters, digits, "_" and "-", none starting
// with a digit, at least two, at most 255 characters. Other characters
// become "_", an element starting with a digit gets a "_" in front, empty
// elements go, and a single element gets "app." in front. The desktop
// entry, the WM class and the session's uniqueness all use this name.
std::string desktopApplicationId(std::string_view identifier);

// Names the program `applicationId` (its name and WM class on the display),
// once, before the toolkit opens the display; later calls change nothing.
void setProgramIdentity(const std::string& applicationId);

enum class ApplicationClaim {
  // This process is the app's instance in the session.
  Primary,
  // The app already runs in this session: its window was asked to come to
  // the front, and this process has nothing more to do.
  PresentedRunning,
  // No session bus (or no display): nothing is known of other instances;
  // the library's lock keeps two shells apart.
  Unavailable,
};

// Registers this process as `applicationId` with the session bus (GTK's
// application uniqueness), or asks the running instance to present its
// window. Initialises the toolkit with the id as the program's name and
// WM class. Main thread, once, before the window exists.
ApplicationClaim claimApplicationId(const std::string& applicationId);

// The application registered by claimApplicationId as primary, or null.
GtkApplication* claimedApplication();

// Called when another launch of the same app asks this one to present its
// window (replacing any earlier handler; an empty one removes it).
void onPresentRequested(std::function<void()> handler);

// Opens `uri` with the user's default handler for its scheme (the browser
// for http and https) through GIO. False, with the reason, when there is
// none or it cannot be started.
bool openWithDefaultHandler(const std::string& uri, std::string* why);

}  // namespace vantrel::platform
