/*
 * Looks the shared environment up in the current Context, not a global.
 */
#include "webservice/WebServiceEnvironment.h"

#include "platform/Context.h"

namespace vantrel {

std::shared_ptr<WebServiceEnvironment> WebServiceEnvironment::sharedEnvironment() {
  return Context::current().shared<WebServiceEnvironment>();
}

}  // namespace vantrel
