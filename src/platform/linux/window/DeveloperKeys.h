#pragma once

namespace vantrel::platform {

// The keys of developer mode, as one table that a window's key handler
// asks: the inspector on F12 and Ctrl+Shift+I, a reload on F5 and Ctrl+R.
enum class DeveloperKeyAction { none, showInspector, reload };

// `keyval` and `modifiers` as GDK gives them (GdkEventKey's keyval and
// state); Caps Lock, Num Lock and the like do not matter.
DeveloperKeyAction developerKeyAction(unsigned keyval, unsigned modifiers);

}  // namespace vantrel::platform
