/*
 * Maps a key press to a window action by searching a fixed table from top to bottom. Both halves
 * of the press are normalised first, the key value to lower case and the modifier state to the
 * four bits that count, and then each must equal a row exactly. No state is kept between calls.
 */
#include "platform/linux/window/WindowShortcuts.h"

#include <gdk/gdk.h>

#include <array>

namespace vantrel::platform {

namespace {

struct Shortcut {
  // Must be the lower-case key value, because the lookup compares it with a lowered one; a row
  // with GDK_KEY_Q would never match.
  guint keyval;
  GdkModifierType modifiers;
  WindowAction action;
};

constexpr auto kNone = static_cast<GdkModifierType>(0);
constexpr auto kControl = GDK_CONTROL_MASK;
constexpr auto kControlShift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);

// Every shortcut of the window, in one place. A key that needs Shift on
// common layouts (plus) is listed with and without it.
constexpr std::array kShortcuts{
    Shortcut{GDK_KEY_q, kControl, WindowAction::Quit},
    Shortcut{GDK_KEY_w, kControl, WindowAction::CloseWindow},
    Shortcut{GDK_KEY_plus, kControl, WindowAction::ZoomIn},
    Shortcut{GDK_KEY_plus, kControlShift, WindowAction::ZoomIn},
    Shortcut{GDK_KEY_equal, kControl, WindowAction::ZoomIn},
    Shortcut{GDK_KEY_KP_Add, kControl, WindowAction::ZoomIn},
    Shortcut{GDK_KEY_minus, kControl, WindowAction::ZoomOut},
    Shortcut{GDK_KEY_KP_Subtract, kControl, WindowAction::ZoomOut},
    Shortcut{GDK_KEY_0, kControl, WindowAction::ZoomReset},
    Shortcut{GDK_KEY_KP_0, kControl, WindowAction::ZoomReset},
    Shortcut{GDK_KEY_Left, GDK_MOD1_MASK, WindowAction::Back},
    Shortcut{GDK_KEY_Right, GDK_MOD1_MASK, WindowAction::Forward},
    Shortcut{GDK_KEY_F12, kNone, WindowAction::ShowInspector},
    Shortcut{GDK_KEY_i, kControlShift, WindowAction::ShowInspector},
    Shortcut{GDK_KEY_F5, kNone, WindowAction::Reload},
    Shortcut{GDK_KEY_r, kControl, WindowAction::Reload},
};

constexpr unsigned kCountedModifiers =
    GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;

}  // namespace

std::optional<WindowAction> windowActionForKey(unsigned keyval, unsigned modifiers) {
  // Letters count whatever Caps Lock or Shift made of them.
  const guint key = gdk_keyval_to_lower(keyval);
  const unsigned counted = modifiers & kCountedModifiers;
  for (const auto& shortcut : kShortcuts)
    if (shortcut.keyval == key && static_cast<unsigned>(shortcut.modifiers) == counted)
      return shortcut.action;
  return std::nullopt;
}

}  // namespace vantrel::platform
