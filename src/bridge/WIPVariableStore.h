/*
 * Holds named strings in a map, in memory alone. WIPPlugin writes the schema and the base URL
 * there as a pair and reads them back to answer getApplicationSchema.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Export.h"
#include "platform/MainThread.h"

namespace vantrel {

// The process's in-memory variables: the server schema in force
// ("current_application_schema") and its base URL ("current_webservice_url").
// Empty at every launch. Main thread only.
class VANTREL_EXPORT WIPVariableStore {
 public:
  static std::shared_ptr<WIPVariableStore> sharedVariableStore();
  static std::shared_ptr<WIPVariableStore> makeShared() {
    return std::make_shared<WIPVariableStore>();
  }

  void setVariableValue(const std::string& value, const std::string& key) {
    VANTREL_CHECK_ON_MAIN_THREAD();
    variables_[key] = value;
  }
  // Answers with a copy, and tells a name never set (nothing) from one set to an empty string.
  std::optional<std::string> variableValueForKey(const std::string& key) const {
    VANTREL_CHECK_ON_MAIN_THREAD();
    const auto found = variables_.find(key);
    if (found == variables_.end()) return std::nullopt;
    return found->second;
  }
  // A reference to the live map: later changes show through it, and it must not outlive the store.
  const std::map<std::string, std::string>& variables() const {
    VANTREL_CHECK_ON_MAIN_THREAD();
    return variables_;
  }
  // Replaces the whole map, so names absent from the new one are gone.
  void setVariables(std::map<std::string, std::string> variables) {
    VANTREL_CHECK_ON_MAIN_THREAD();
    variables_ = std::move(variables);
  }

 private:
  std::map<std::string, std::string> variables_;
};

inline constexpr const char* kCurrentApplicationSchemaVariable = "current_application_schema";
inline constexpr const char* kCurrentWebserviceURLVariable = "current_webservice_url";

}  // namespace vantrel
