#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "commands/VNTBaseAsyncWIPCommand.h"
#include "editions/VNTEdition.h"
#include "webservice/VNTWebServiceRequests.h"

namespace vantrel {

// The bits of a query's type, tested in the order 2, 1, 4.
inline constexpr std::int64_t kQueryAllEditions = 1;     // local ones, then the offered others
inline constexpr std::int64_t kQueryLocalEditions = 2;   // local ones only, answered at once
inline constexpr std::int64_t kQueryRemoteEditions = 4;  // the offered ones only

// Lists editions for the web application: those that "local_apps" holds
// for legacy apps, those the web service offers ("get_available_editions"),
// or both, newest first, each marked "is_local" (installed here or not) and
// "is_subscribed" ("FALSE"). The type is the call's argument 0.
class VNTQueryEditionInformationAsyncWIPCommand final : public VNTBaseAsyncWIPCommand {
 public:
  using VNTBaseAsyncWIPCommand::VNTBaseAsyncWIPCommand;

  void start() override;
  void connectionDidFinishLoadingWithResponse(
      const std::shared_ptr<VNTWebServiceResponse>& response,
      VNTBaseWebServiceRequest& sender) override;

  std::int64_t queryType() const { return queryType_; }
  const std::vector<EditionPtr>& localEditionsToReturnArray() const {
    return localEditionsToReturnArray_;
  }

 private:
  void askWebService();

  std::int64_t queryType_ = 0;
  std::vector<EditionPtr> localEditionsToReturnArray_;
  std::shared_ptr<VNTGetAvailableEditionsWebServiceRequest> getAvailableEditionsRequest_;
};

// Deletes every installed edition that the web service no longer offers,
// preloaded editions excepted. An answer it cannot trust (no result, or no
// edition list) deletes nothing.
class VNTRefreshEditionInformationAsyncWIPCommand final : public VNTBaseAsyncWIPCommand {
 public:
  using VNTBaseAsyncWIPCommand::VNTBaseAsyncWIPCommand;

  void start() override;
  void connectionDidFinishLoadingWithResponse(
      const std::shared_ptr<VNTWebServiceResponse>& response,
      VNTBaseWebServiceRequest& sender) override;
};

// The edition records built from a JSON array of edition objects, in
// order; objects that are not editions are skipped (and logged).
std::vector<EditionPtr> editionsFromList(const nlohmann::json& list);

}  // namespace vantrel
