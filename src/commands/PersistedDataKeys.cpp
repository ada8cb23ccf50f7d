/*
 * Composes preference keys from a scope and a caller's key. The per-user forms all pass through
 * userAndScope, so a store for the current application and a delete that names the same
 * application id arrive at the same text. Since the stored token and the current edition feed into
 * the result, a sign-in or a change of edition makes the same caller key point at a different
 * entry.
 */
#include "commands/PersistedDataKeys.h"

#include "commands/VNTAuthenticationManager.h"
#include "common/AppPreferences.h"
#include "common/MD5.h"
#include "editions/VNTEditionManagement.h"
#include "platform/Context.h"

namespace vantrel {

std::string PersistedDataKeys::forCall(const std::string& key, std::optional<bool> global) {
  if (!global) return key;
  return *global ? PersistedDataKeys::global(key) : userAndApp(key);
}

// Different caller keys can share one entry: "Draft|ID" and "draftid" both become "draftid".
std::string PersistedDataKeys::normalized(const std::string& key) {
  std::string result = textCase().lowercased(key);
  std::erase(result, '|');
  return result;
}

std::string PersistedDataKeys::global(const std::string& key) {
  return std::string(kGlobalPrefix) + "|" + normalized(key);
}

std::string PersistedDataKeys::userAndApp(const std::string& key) {
  return userAndScope(currentApplicationID(), key);
}

std::string PersistedDataKeys::userAndScope(const std::string& scope, const std::string& key) {
  return userHash() + "|" + scope + "|" + normalized(key);
}

bool PersistedDataKeys::isGlobalScope(const std::string& scope) {
  return textCase().lowercased(scope) == "global";
}

std::string PersistedDataKeys::forDelete(const std::string& scope, const std::string& key) {
  return isGlobalScope(scope) ? global(key) : userAndScope(scope, key);
}

// The closing "|" makes the scope match whole: the marker for scope "1" is found in "D|1|k" but
// not in "D|12|k".
std::string PersistedDataKeys::markerForDelete(const std::string& scope) {
  return isGlobalScope(scope) ? std::string(kGlobalPrefix) : userHash() + "|" + scope + "|";
}

std::string PersistedDataKeys::userHash() { return storedTokenHash().value_or("(null)"); }

std::optional<std::string> PersistedDataKeys::storedTokenHash() {
  const auto token = VNTAuthenticationManager::storedAuthenticationToken();
  if (!token) return std::nullopt;
  return MD5(*token);
}

// A missing preference is looked up as edition 0. Without an edition the result is empty, so the
// per-user key takes the form "D||k".
std::string PersistedDataKeys::currentApplicationID() {
  const auto current = preferences().value(kCurrentBundleIDPreference);
  const EditionID id = current ? integerValue(*current) : 0;
  const auto edition =
      VNTEditionManagement::sharedEditionManager()->editionForEditionID(id, false, nullptr);
  return edition ? std::to_string(edition->editionApplicationID) : std::string();
}

}  // namespace vantrel
