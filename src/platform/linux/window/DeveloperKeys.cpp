/*
 * Matches a key press against the developer shortcuts, with exactly the listed modifiers held.
 */
#include "platform/linux/window/DeveloperKeys.h"

#include <gdk/gdk.h>

namespace vantrel::platform {

DeveloperKeyAction developerKeyAction(unsigned keyval, unsigned modifiers) {
  // Lock keys drop out here, but an extra Ctrl, Shift or Alt still prevents a match: Ctrl+F5 gives
  // none.
  const unsigned held = modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK);
  // With Shift held the key arrives as "I", not "i".
  const unsigned key = gdk_keyval_to_lower(keyval);
  if (key == GDK_KEY_F12 && held == 0) return DeveloperKeyAction::showInspector;
  if (key == GDK_KEY_i && held == (GDK_CONTROL_MASK | GDK_SHIFT_MASK))
    return DeveloperKeyAction::showInspector;
  if (key == GDK_KEY_F5 && held == 0) return DeveloperKeyAction::reload;
  if (key == GDK_KEY_r && held == GDK_CONTROL_MASK) return DeveloperKeyAction::reload;
  return DeveloperKeyAction::none;
}

}  // namespace vantrel::platform
