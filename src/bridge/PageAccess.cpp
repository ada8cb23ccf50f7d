/*
 * Decides which bridge commands a page may call and lists the origins of edition pages. Only a
 * fixed set of commands is restricted: the app's own pages may call them, while edition pages need
 * a grant in the package's Info.plist. The origin list joins the current web service's origin with
 * those the package names. Both read the package's lists afresh on each use, with no cached copy.
 */
#include "bridge/PageAccess.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "bridge/ServerConfiguration.h"
#include "bridge/WIPVariableStore.h"
#include "editions/VNTFileManagement.h"
#include "platform/Context.h"
#include "platform/MainThread.h"
#include "platform/WebOrigin.h"

namespace vantrel {

namespace {

constexpr const char* kGrantedCommandsKey = "VantrelEditionPageCommands";
constexpr const char* kListedOriginsKey = "VantrelEditionPageOrigins";

// The strings of the Info.plist array under `key`; anything else there is
// left out and logged.
std::vector<std::string> packagedStrings(const char* key) {
  std::vector<std::string> strings;
  const auto value = bundle().infoValue(key);
  // A missing key is ordinary and gives an empty list without a log line, unlike a value of the
  // wrong type.
  if (!value) return strings;
  if (!value->is_array()) {
    logWarningf("The package's %s is not an array; it is ignored.", key);
    return strings;
  }
  for (const auto& item : *value) {
    if (item.is_string()) {
      strings.push_back(item.get<std::string>());
    } else {
      logWarningf("The package's %s holds an entry that is not a string; it is ignored.", key);
    }
  }
  return strings;
}

}  // namespace

// Built on the first call and kept, so the returned reference stays valid. Names are compared
// whole and case-sensitively, so entries must match the command exactly as mayCall receives it.
const std::vector<std::string>& PageAccess::guardedCommands() {
  // The reader's token and account, and the server that receives the token
  // and the persisted data the web application keeps for its user; and the
  // container's storage actions that write what the shell reads back.
  static const std::vector<std::string> guarded = {
      "getAccessToken",
      "loginUser",
      "logoutUser",
      "verifyLogin",
      "setApplicationSchema",
      "deletePersistentData",
      "NativeStorage.setItem",
      "NativeStorage.putString",
      "NativeStorage.remove",
  };
  return guarded;
}

bool PageAccess::mayCall(std::string_view pageURL, const std::string& command) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  const auto& guarded = guardedCommands();
  if (std::find(guarded.begin(), guarded.end(), command) == guarded.end()) return true;
  if (pageURL.empty()) return true;
  if (VNTFileManagement::pageKind(pageURL) == PageKind::App) return true;
  // Grants are per command: a package that lists only loginUser opens that one to edition pages,
  // and getAccessToken stays refused.
  const auto granted = packagedStrings(kGrantedCommandsKey);
  return std::find(granted.begin(), granted.end(), command) != granted.end();
}

std::string PageAccess::refusal(std::string_view pageURL, const std::string& command) {
  // The URL is printed with an explicit length because a string_view need not end in a null
  // character.
  logf("Refused %s to the page %.*s: edition pages may not call it unless the package grants it.",
       command.c_str(), static_cast<int>(pageURL.size()), pageURL.data());
  return command + " is not available to edition pages.";
}

std::vector<std::string> PageAccess::editionPageOrigins() {
  std::vector<std::string> origins;
  // Skips absent origins and duplicates, so a package that lists the current server's origin again
  // adds nothing.
  const auto add = [&](const std::optional<std::string>& origin) {
    if (origin && std::find(origins.begin(), origins.end(), *origin) == origins.end())
      origins.push_back(*origin);
  };
  const auto server =
      WIPVariableStore::sharedVariableStore()->variableValueForKey(kCurrentWebserviceURLVariable);
  if (server && !server->empty()) add(platform::webOrigin(*server));
  for (const auto& listed : packagedStrings(kListedOriginsKey)) {
    std::string why;
    const auto base = ServerConfiguration::serverOrigin(listed, &why);
    // Either step can reject an entry. serverOrigin gives its reason in `why`; when only webOrigin
    // fails there is none, hence the fixed text in the warning.
    const auto origin = base ? platform::webOrigin(*base) : std::nullopt;
    if (!origin) {
      logWarningf("The package's %s entry \"%s\" is ignored: %s", kListedOriginsKey, listed.c_str(),
                  base ? "it is not a plain origin." : why.c_str());
      continue;
    }
    add(origin);
  }
  return origins;
}

}  // namespace vantrel
