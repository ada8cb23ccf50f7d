/*
 * Converts the window's remembered state to and from JSON and fits it to a screen. Reading is
 * strict about the size, which must be present and in range, and lenient about the rest, where a
 * bad value falls back or is clamped.
 */
#include "platform/linux/window/WindowState.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/JsonText.h"

namespace vantrel::platform {

namespace {

// Larger than any screen; a number past it is not a window's.
constexpr int kLargestCoordinate = 100000;
constexpr int kSmallestSide = 100;

std::optional<int> boundedInt(const nlohmann::json& object, const char* key, int low, int high) {
  const auto found = object.find(key);
  // A number written as 1024.0 is a floating-point value to the JSON library and is refused here
  // too.
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  const auto value = found->get<long long>();
  // The range is checked on the wide value, so that 3000000000 is refused instead of being cut
  // down to an int.
  if (value < low || value > high) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

double clampZoom(double zoom) { return std::clamp(zoom, kMinimumZoom, kMaximumZoom); }

std::string WindowState::toJson() const {
  nlohmann::ordered_json object = {{"width", width}, {"height", height}};
  if (x && y) {
    object["x"] = *x;
    object["y"] = *y;
  }
  object["maximized"] = maximized;
  object["zoom"] = zoom;
  return object.dump(2) + "\n";
}

std::optional<WindowState> WindowState::fromJson(std::string_view text) {
  const auto parsed = parseJsonText(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& object = *parsed;
  WindowState state;
  const auto width = boundedInt(object, "width", kSmallestSide, kLargestCoordinate);
  const auto height = boundedInt(object, "height", kSmallestSide, kLargestCoordinate);
  if (!width || !height) return std::nullopt;
  state.width = *width;
  state.height = *height;
  state.x = boundedInt(object, "x", -kLargestCoordinate, kLargestCoordinate);
  state.y = boundedInt(object, "y", -kLargestCoordinate, kLargestCoordinate);
  // A position is kept whole or not at all: one bad coordinate drops both, matching toJson, which
  // writes them only as a pair.
  if (!state.x || !state.y) state.x = state.y = std::nullopt;
  const auto maximized = object.find("maximized");
  state.maximized = maximized != object.end() && maximized->is_boolean() && maximized->get<bool>();
  const auto zoom = object.find("zoom");
  // An absent or non-numeric zoom keeps the default 1.0, and 9.0 becomes 5.0.
  if (zoom != object.end() && zoom->is_number()) state.zoom = clampZoom(zoom->get<double>());
  return state;
}

WindowState clampToWorkArea(WindowState state, const PixelRect& workArea) {
  if (workArea.width <= 0 || workArea.height <= 0) return state;
  // The size is cut first, because std::clamp needs its lower bound not above its upper one. With
  // a work area at x 0, 1920 wide, and a window 1024 wide, the upper bound is 896, so a kept x of
  // 1500 becomes 896.
  state.width = std::min(state.width, workArea.width);
  state.height = std::min(state.height, workArea.height);
  if (state.x && state.y) {
    state.x = std::clamp(*state.x, workArea.x, workArea.x + workArea.width - state.width);
    state.y = std::clamp(*state.y, workArea.y, workArea.y + workArea.height - state.height);
  }
  return state;
}

}  // namespace vantrel::platform
