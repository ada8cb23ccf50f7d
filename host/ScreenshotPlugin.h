#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Container.h"
#include "platform/linux/window/WebKitContainer.h"

namespace vantrel::host {

// Lets the page drive a scripted tour of itself: it asks for a screenshot
// after each step and says when the tour is over. Registered only when the
// window host is told where screenshots go.
//
// Actions (arguments in brackets):
//   take [name]     writes the visible page to <folder>/NN-name.png (NN counts
//                   from 01; the name keeps only letters, digits and "-");
//                   answers OK with the file's path, ERROR when it could not
//                   be written
//   finish [status] ends the run: exit status 1 when status is a number other
//                   than 0, else 0; answers OK first
class ScreenshotPlugin final : public platform::Plugin,
                               public std::enable_shared_from_this<ScreenshotPlugin> {
 public:
  static constexpr const char* kServiceName = "VantrelScreenshot";

  ScreenshotPlugin(platform::WebKitApplication& application, std::filesystem::path folder,
                   std::function<void(int status)> finish);

  bool execute(const platform::InvokedCommand& command) override;

  const std::vector<std::filesystem::path>& written() const { return written_; }

 private:
  void take(const std::string& callbackId, const std::string& name);

  platform::WebKitApplication& application_;
  std::filesystem::path folder_;
  std::function<void(int)> finish_;
  std::vector<std::filesystem::path> written_;
};

}  // namespace vantrel::host
