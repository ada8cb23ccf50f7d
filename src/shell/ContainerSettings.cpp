/*
 * Reads two script names from the package's information dictionary and accepts each only if it is
 * a plain identifier.
 */
#include "shell/ContainerSettings.h"

#include "platform/Ascii.h"
#include "platform/Context.h"

namespace vantrel {

bool ContainerSettings::isScriptName(const std::string& text) {
  // A digit is accepted by `rest` but not here.
  const auto start = [](char c) { return platform::ascii::isLetter(c) || c == '_' || c == '$'; };
  const auto rest = [](char c) {
    return platform::ascii::isLetterOrDigit(c) || c == '_' || c == '$';
  };
  return platform::ascii::isToken(text, 1, 64, start, rest);
}

ContainerSettings ContainerSettings::fromBundle() {
  ContainerSettings settings;
  // A missing or refused name silently leaves the default: "my-bridge" fails on its hyphen.
  if (auto name = bundle().infoString("VantrelBridgeObjectName"); name && isScriptName(*name))
    settings.bridgeObjectName = *name;
  if (auto event = bundle().infoString("VantrelBridgeReadyEvent"); event && isScriptName(*event))
    settings.readyEventName = *event;
  return settings;
}

}  // namespace vantrel
