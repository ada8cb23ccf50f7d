/*
 * Hands out the variable store that the current Context shares among callers.
 */
#include "bridge/WIPVariableStore.h"

#include "platform/Context.h"

namespace vantrel {

std::shared_ptr<WIPVariableStore> WIPVariableStore::sharedVariableStore() {
  return Context::current().shared<WIPVariableStore>();
}

}  // namespace vantrel
