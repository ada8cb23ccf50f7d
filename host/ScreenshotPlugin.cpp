/*
 * Answers the page's bridge calls during a scripted tour. A snapshot request has its name cleaned
 * and is queued on the main queue, where the picture is written, remembered and answered. The
 * request to end is answered at once, and its exit status reaches the callback on a later turn.
 * The list of written paths also supplies the next file number and the limit.
 */
#include "host/ScreenshotPlugin.h"

#include <cstdio>
#include <system_error>

#include "platform/Context.h"

namespace vantrel::host {

namespace {

constexpr std::size_t kMaxNameLength = 40;
constexpr std::size_t kMaxScreenshots = 99;

// A file name from page input: nothing that could leave the folder.
std::string safeName(const nlohmann::json* argument) {
  std::string name;
  if (argument != nullptr && argument->is_string()) {
    for (const char c : argument->get<std::string>()) {
      // Other characters are dropped, not replaced, so "../Log in" becomes "Login"; the length
      // limit counts only the characters kept.
      const bool keep =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (keep && name.size() < kMaxNameLength) name += c;
    }
  }
  return name.empty() ? "step" : name;
}

}  // namespace

ScreenshotPlugin::ScreenshotPlugin(platform::WebKitApplication& application,
                                   std::filesystem::path folder,
                                   std::function<void(int status)> finish)
    : application_(application), folder_(std::move(folder)), finish_(std::move(finish)) {}

bool ScreenshotPlugin::execute(const platform::InvokedCommand& command) {
  using platform::CommandStatus;
  using platform::PluginResult;
  auto delegate = commandDelegate();
  if (command.methodName == "finish") {
    const nlohmann::json* status = command.argument(0);
    // A missing or non-numeric status counts as success; 3 and -1 both become 1.
    const int code = status != nullptr && status->is_number() && status->get<double>() != 0 ? 1 : 0;
    delegate->sendPluginResult(PluginResult::ok(), command.callbackId);
    // After this turn, so that the answer reaches the page first.
    mainQueue().post([finish = finish_, code] { finish(code); });
    return true;
  }
  if (command.methodName != "take") return false;
  // On a later turn: the snapshot runs the main loop until it is done,
  // which must not happen inside the bridge's own message handling.
  mainQueue().post(
      [weak = weak_from_this(), id = command.callbackId, name = safeName(command.argument(0))] {
        // The task holds only a weak pointer, so a plug-in destroyed before this turn is not
        // touched and the call gets no answer.
        if (auto self = weak.lock()) self->take(id, name);
      });
  return true;
}

void ScreenshotPlugin::take(const std::string& callbackId, const std::string& name) {
  using platform::CommandStatus;
  auto delegate = commandDelegate();
  if (written_.size() >= kMaxScreenshots) {
    delegate->sendPluginResult({CommandStatus::Error, "Too many screenshots.", false}, callbackId);
    return;
  }
  char number[8];
  std::snprintf(number, sizeof number, "%02zu-", written_.size() + 1);
  const auto path = folder_ / (number + name + ".png");
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  if (!application_.snapshotToPNG(path)) {
    delegate->sendPluginResult(
        {CommandStatus::Error, "The screenshot could not be written.", false}, callbackId);
    return;
  }
  // Recorded only on success, so a failed snapshot leaves its number to the next one: with two
  // paths here, "login" becomes 03-login.png.
  written_.push_back(path);
  delegate->sendPluginResult(platform::PluginResult::ok(path.string()), callbackId);
}

}  // namespace vantrel::host
