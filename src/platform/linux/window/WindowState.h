#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::platform {

// A rectangle in the desktop's pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// What the window keeps between launches, per app: its size and, where the
// desktop tells it, its position, whether it was maximised, and the page's
// zoom level.
struct WindowState {
  int width = 1024;
  int height = 768;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  double zoom = 1.0;

  // The JSON text kept in the library.
  std::string toJson() const;
  // Reads what toJson wrote; nothing for text that is not such a state or
  // whose numbers are out of bounds (a hand-edited or damaged file).
  static std::optional<WindowState> fromJson(std::string_view text);
};

// The zoom levels the window allows, and one step of Ctrl+plus or minus.
inline constexpr double kMinimumZoom = 0.3;
inline constexpr double kMaximumZoom = 5.0;
inline constexpr double kZoomStep = 1.1;
double clampZoom(double zoom);

// `state` made to fit `workArea` (the usable part of the screen it is
// shown on): no larger than it, and a kept position moved so that the
// whole window is on it.
WindowState clampToWorkArea(WindowState state, const PixelRect& workArea);

}  // namespace vantrel::platform
