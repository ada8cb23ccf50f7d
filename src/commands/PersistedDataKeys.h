#pragma once

#include <optional>
#include <string>

#include "platform/Export.h"

namespace vantrel {

// The preference keys under which the web application's persisted data
// lives: verbatim, global ("VantrelGlobal|k"), or per user and app
// ("D|A|k"), where k is the key lower-cased without "|", D the MD5 of the
// stored sign-in token ("(null)" without one) and A the current edition's
// application id ("" without one). D and A are computed anew on every call.
struct VANTREL_EXPORT PersistedDataKeys {
  static constexpr const char* kGlobalPrefix = "VantrelGlobal";

  // The key of a store or read call: verbatim without a scope flag, else
  // global or per user and app.
  static std::string forCall(const std::string& key, std::optional<bool> global);

  static std::string normalized(const std::string& key);
  static std::string global(const std::string& key);
  static std::string userAndApp(const std::string& key);
  // The "D|S|k" form of a delete with scope S.
  static std::string userAndScope(const std::string& scope, const std::string& key);

  // A delete call with scope S: "global" (in any case) deletes global keys,
  // any other scope the "D|S|k" keys. Without keys, every stored key that
  // contains the scope's marker goes.
  static bool isGlobalScope(const std::string& scope);
  static std::string forDelete(const std::string& scope, const std::string& key);
  static std::string markerForDelete(const std::string& scope);

  // D, and the MD5 of the stored token when there is one.
  static std::string userHash();
  static std::optional<std::string> storedTokenHash();
  static std::string currentApplicationID();
};

}  // namespace vantrel
