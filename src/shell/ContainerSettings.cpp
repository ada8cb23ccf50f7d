#include "shell/ContainerSettings.h"

#include <regex>

#include "platform/Context.h"

namespace vantrel {

namespace {

// Both names are spliced into scripts, so only plain identifiers pass.
bool isIdentifier(const std::string& text) {
  static const std::regex pattern("[A-Za-z_$][A-Za-z0-9_$]{0,63}");
  return std::regex_match(text, pattern);
}

}  // namespace

ContainerSettings ContainerSettings::fromBundle() {
  ContainerSettings settings;
  if (auto name = bundle().infoString("VantrelBridgeObjectName"); name && isIdentifier(*name))
    settings.bridgeObjectName = *name;
  if (auto event = bundle().infoString("VantrelBridgeReadyEvent"); event && isIdentifier(*event))
    settings.readyEventName = *event;
  return settings;
}

}  // namespace vantrel
