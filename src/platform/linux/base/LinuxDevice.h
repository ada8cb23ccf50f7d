#pragma once

#include <filesystem>
#include <mutex>

#include "platform/Device.h"
#include "platform/Export.h"

namespace vantrel::platform {

// Device facts on Linux. The vendor identifier is made once and kept in a
// file under the library directory. Where no real screen exists the screen
// size is a setting; the host sets the first window's frame once it has
// made the window.
class VANTREL_EXPORT LinuxDevice final : public Device {
 public:
  LinuxDevice(std::filesystem::path identifierFile, Size screen);

  std::string name() const override;
  std::string model() const override;
  std::string systemName() const override;
  std::string systemVersion() const override;
  std::optional<std::string> identifierForVendor() const override;
  Rect mainScreenBounds() const override;
  std::optional<Rect> firstWindowFrame() const override;
  long applicationIconBadgeNumber() const override;

  void setMainScreenSize(Size size);
  void setFirstWindowFrame(std::optional<Rect> frame);

 private:
  std::filesystem::path identifierFile_;
  mutable std::mutex mutex_;
  Size screen_;
  std::optional<Rect> window_;
  mutable std::optional<std::string> identifier_;
};

}  // namespace vantrel::platform
