#pragma once

#include <optional>
#include <string>

namespace vantrel::platform {

struct Size {
  double width = 0;
  double height = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  Size size;
};

// Facts about the device and its display. Values are read when asked and
// never fail: a fact the system will not tell has a plain stand-in (a
// generic name, an empty version), except the vendor identifier, which is
// nothing rather than a made-up value. Main thread only.
class Device {
 public:
  virtual ~Device() = default;

  virtual std::string name() const = 0;
  virtual std::string model() const = 0;
  virtual std::string systemName() const = 0;
  virtual std::string systemVersion() const = 0;

  // This device's identifier for the application's vendor: 36-character
  // UUID text, stable across launches. Nothing when it cannot be had or
  // kept (one that changed at every launch would be worse than none); a
  // later call tries again.
  virtual std::optional<std::string> identifierForVendor() const = 0;

  // The main screen's bounds in points.
  virtual Rect mainScreenBounds() const = 0;

  // The frame of the application's first window, in points; nothing while
  // no window exists.
  virtual std::optional<Rect> firstWindowFrame() const = 0;

  // The application icon's badge number.
  virtual long applicationIconBadgeNumber() const = 0;
};

}  // namespace vantrel::platform
