/*
 * Acknowledges a fixed set of transition names without reading their arguments. A known name gets
 * one OK result under its callback id.
 */
#include "shell/PageTransitionsPlugin.h"

#include <array>
#include <string_view>

namespace vantrel {

namespace {

// A name must be listed here to be answered; the comparison is exact and case-sensitive.
constexpr std::array<std::string_view, 7> kActions = {"executePendingTransition",
                                                      "cancelPendingTransition",
                                                      "slide",
                                                      "fade",
                                                      "flip",
                                                      "drawer",
                                                      "curl"};

}  // namespace

bool PageTransitionsPlugin::execute(const platform::InvokedCommand& command) {
  bool known = false;
  for (const auto action : kActions) known = known || command.methodName == action;
  // Returns before anything is sent, so an unknown name produces no result from here.
  if (!known) return false;
  commandDelegate()->sendPluginResult(platform::PluginResult::ok(), command.callbackId);
  return true;
}

}  // namespace vantrel
