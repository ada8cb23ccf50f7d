#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/WIPPlugin.h"
#include "support/TestPlatform.h"

namespace vantrel::testing {

// Records what the plug-in sends, as the container's command delegate would
// deliver it to the page.
class RecordingDelegate final : public platform::CommandDelegate {
 public:
  struct Sent {
    std::string callbackId;
    platform::PluginResult result;
  };
  void sendPluginResult(platform::PluginResult result, const std::string& callbackId) override {
    sent.push_back({callbackId, std::move(result)});
  }
  std::vector<Sent> sent;
};

// A WIPPlugin on the real platform in a temporary directory.
class BridgeHarness {
 public:
  // Needs a current context (a TestPlatform).
  BridgeHarness();

  struct Answer {
    int count = 0;                  // results sent for the call
    platform::PluginResult result;  // the first one
    nlohmann::json envelope;        // its message parsed, or null without one
  };

  // Calls `action` with `args`, runs the main loop until the call is
  // answered and no command is left running, and answers what was sent.
  Answer call(const std::string& action, nlohmann::json args = nlohmann::json::array());

  std::shared_ptr<WIPPlugin> plugin;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();

 private:
  int nextId_ = 1;
};

}  // namespace vantrel::testing
