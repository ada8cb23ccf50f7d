#pragma once

#include <optional>

namespace vantrel::platform {

// What a keyboard shortcut of the window does. A new shortcut is a row of
// the table in WindowShortcuts.cpp, and a new action here with its case
// where the window handles actions (WebKitContainer.cpp).
enum class WindowAction {
  Quit,
  CloseWindow,
  ZoomIn,
  ZoomOut,
  ZoomReset,
  Back,
  Forward,
  // Only where the inspector is on (developer mode, or asked for by the
  // environment); elsewhere the keys are the page's.
  ShowInspector,
  Reload,
};

// The action of a key press (a GDK key value and modifier state), or
// nothing when the press is the page's. Modifiers other than Control,
// Shift, Alt and Super (lock keys, mouse buttons) do not count.
std::optional<WindowAction> windowActionForKey(unsigned keyval, unsigned modifiers);

}  // namespace vantrel::platform
