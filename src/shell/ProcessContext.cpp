#include "shell/ProcessContext.h"

#include "bridge/WIPVariableStore.h"
#include "commands/VNTAuthenticationManager.h"
#include "webservice/WebServiceEnvironment.h"

namespace vantrel {

std::shared_ptr<Context> makeProcessContext(PlatformServices services) {
  auto context = std::make_shared<Context>(std::move(services));
  // The environment lives in the context, so its sources hold the context
  // weakly. Both are read anew for each request.
  const std::weak_ptr<Context> weak = context;
  auto environment = context->shared<WebServiceEnvironment>();
  environment->setServerBaseURLSource([weak]() -> std::optional<std::string> {
    const auto owner = weak.lock();
    if (!owner) return std::nullopt;
    return owner->shared<WIPVariableStore>()->variableValueForKey(kCurrentWebserviceURLVariable);
  });
  environment->setAuthenticationTokenSource(
      [] { return VNTAuthenticationManager::returnPortalAuthToken(); });
  return context;
}

}  // namespace vantrel
