#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commands/VNTBaseAsyncWIPCommand.h"
#include "downloads/VNTDownloadManager.h"
#include "platform/Export.h"

namespace vantrel {

// Downloads and installs one edition: asks the web service where its
// package lies ("download_edition" with the edition id and mode, the call's
// arguments 0 and 1), hands the package address to the shared download
// manager, and answers when the manager has installed the edition, or has
// given up on it.
class VANTREL_EXPORT VNTDownloadEditionAsyncWIPCommand final : public VNTBaseAsyncWIPCommand,
                                                               public VNTDownloadManagerDelegate {
 public:
  using VNTBaseAsyncWIPCommand::VNTBaseAsyncWIPCommand;

  void start() override;
  void connectionDidFinishLoadingWithResponse(
      const std::shared_ptr<VNTWebServiceResponse>& response,
      VNTBaseWebServiceRequest& sender) override;
  void downloadManagerDidCompleteDownloadOfEditionWithID(VNTDownloadManager& manager,
                                                         EditionID editionID) override;
  void downloadManagerDidFailDownloadOfEditionWithID(VNTDownloadManager& manager,
                                                     EditionID editionID,
                                                     const Error& error) override;

  EditionID editionID() const { return editionID_; }
  const std::optional<std::string>& mode() const { return mode_; }

 private:
  void fail(const std::string& message);

  EditionID editionID_ = 0;
  std::optional<std::string> mode_;
};

}  // namespace vantrel
