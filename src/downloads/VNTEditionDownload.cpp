#include "downloads/VNTEditionDownload.h"

#include "editions/VNTEdition.h"
#include "platform/Context.h"
#include "platform/MainThread.h"

namespace vantrel {

using nlohmann::json;

// Hands the loader's callbacks to the download and keeps it alive while
// the transfer runs.
class VNTEditionDownload::Transfer final : public platform::UrlTransferDelegate {
 public:
  explicit Transfer(std::shared_ptr<VNTEditionDownload> download)
      : download_(std::move(download)) {}
  void didReceiveResponse(const platform::HttpResponse& response) override {
    download_->transferDidReceiveResponse(response);
  }
  void didReceiveData(std::string_view chunk) override { download_->transferDidReceiveData(chunk); }
  void didFinishLoading() override { download_->transferDidFinishLoading(); }
  void didFailWithError(const Error& error) override { download_->transferDidFail(error); }

 private:
  std::shared_ptr<VNTEditionDownload> download_;
};

VNTEditionDownload::VNTEditionDownload(EditionID editionID, std::string downloadURL)
    : editionID_(editionID), downloadURL_(std::move(downloadURL)) {
  dowloadToURL_ = VNTFileManagement::createZipFileWithEditionID(editionID).value_or(fs::path());
}

VNTEditionDownload::~VNTEditionDownload() {
  if (transfer_) transfer_->cancel();
}

std::string VNTEditionDownload::downloadStatusString() const {
  switch (downloadStatus_) {
    case kDownloadStatusPending:
      return "PENDING";
    case kDownloadStatusDownloading:
      return "DOWNLOADING";
    case kDownloadStatusComplete:
      return "COMPLETE";
    default:
      return "ERROR";
  }
}

void VNTEditionDownload::start() {
  VANTREL_CHECK_ON_MAIN_THREAD();
  if (ended_) return;
  if (dowloadToURL_.empty())
    return endWithError({kDownloadErrorDomain, 1, "There is no folder to download into."});
  // Each attempt starts the file afresh: its first chunk creates it, so
  // nothing of a failed attempt can precede what this one writes.
  file_.reset();
  if (files().exists(dowloadToURL_)) VNTFileManagement::deleteZipWithURL(dowloadToURL_);

  redirects_ = 0;
  spaceForBody_.reset();
  startTransfer(downloadURL_);
  downloadComplete_ = false;

  metaAnswered_ = false;
  metaFailure_.reset();
  getAvailableEditionsRequest_ = std::make_shared<VNTGetAvailableEditionsWebServiceRequest>();
  getAvailableEditionsRequest_->setDelegate(weak_from_this());
  getAvailableEditionsRequest_->start();
}

void VNTEditionDownload::startTransfer(const std::string& url) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  if (transfer_) transfer_->cancel();
  transfer_ = Context::current().platform().urlLoader->start(
      request, std::make_shared<Transfer>(shared_from_this()));
}

void VNTEditionDownload::followRedirect(const std::string& url) {
  transfer_->cancel();
  transfer_.reset();
  // Neither a loop nor an address the app may not load gets better by
  // trying again: both end the download.
  if (++redirects_ > kMaximumDownloadRedirects)
    return endWithError({platform::kUrlErrorDomain, platform::kUrlErrorHTTPTooManyRedirects,
                         "The package server redirected more than " +
                             std::to_string(kMaximumDownloadRedirects) + " times."});
  std::string why;
  if (!Context::current().platform().urlLoader->isAllowed(url, &why))
    return endWithError(
        {platform::kUrlErrorDomain, platform::kUrlErrorUnsupportedURL,
         "The package server redirected to an address the app may not load (" + why + ")."});
  startTransfer(url);
}

void VNTEditionDownload::transferDidReceiveResponse(const platform::HttpResponse& response) {
  if (response.statusCode >= 300 && response.statusCode < 400 && !response.redirectURL.empty())
    return followRedirect(response.redirectURL);
  downloadSize_ = response.expectedContentLength;
  if (response.statusCode >= 200 && response.statusCode < 300) return;
  // An error page is not a package.
  transfer_->cancel();
  transferDidFail({platform::kUrlErrorDomain, platform::kUrlErrorBadServerResponse,
                   "The package server answered with HTTP status " +
                       std::to_string(response.statusCode) + "."});
}

bool VNTEditionDownload::bodyWithinBounds(std::size_t chunkSize) {
  const auto after = static_cast<std::uint64_t>(downloadProgress_) + chunkSize;
  if (downloadSize_ >= 0) {
    if (after <= static_cast<std::uint64_t>(downloadSize_)) return true;
    endWithError({platform::kUrlErrorDomain, platform::kUrlErrorBadServerResponse,
                  "The package server sent more than the " + std::to_string(downloadSize_) +
                      " bytes it announced."});
    return false;
  }
  // Without an announced length, the disk's free space is the bound; a body
  // that never ends must not take the last of it.
  if (!spaceForBody_) {
    Error error;
    const auto available = files().availableSpace(dowloadToURL_.parent_path(), &error);
    spaceForBody_ = available && *available > kDownloadSpaceMargin
                        ? *available - kDownloadSpaceMargin
                        : std::uint64_t{0};
  }
  if (after <= *spaceForBody_) return true;
  endWithError({platform::kUrlErrorDomain, platform::kUrlErrorDataLengthExceedsMaximum,
                "The package is larger than the free space allows: the server announced no length "
                "and kept sending past " +
                    std::to_string(*spaceForBody_) + " bytes."});
  return false;
}

void VNTEditionDownload::transferDidReceiveData(std::string_view chunk) {
  if (!bodyWithinBounds(chunk.size())) return;
  Error error;
  if (!file_) {
    file_ = files().openForAppending(dowloadToURL_, true, &error);
    if (!file_) {
      logf("could not write to file %s", dowloadToURL_.c_str());
      return endWithError(error);
    }
    downloadStatus_ = kDownloadStatusDownloading;
  }
  // Going on after a lost chunk could only produce a damaged package.
  if (!file_->append(chunk, &error)) {
    logf("exception when writing to file %s", dowloadToURL_.c_str());
    return endWithError(error);
  }
  if (const auto length = file_->length(nullptr))
    downloadProgress_ = static_cast<std::int64_t>(*length);
}

void VNTEditionDownload::transferDidFinishLoading() {
  transfer_.reset();
  file_.reset();
  downloadComplete_ = true;
  checkForCompletion();
}

void VNTEditionDownload::transferDidFail(const Error& error) {
  transfer_.reset();
  file_.reset();
  if (retries_ >= kMaximumDownloadRetries) return endWithError(error);
  const std::uint32_t random = Context::current().platform().random->random32();
  const auto delay = std::chrono::milliseconds(retries_ * retries_ + random % 1000);
  logf("Download of %s failed (%s); trying again in %lld ms.", editionName(editionID_).c_str(),
       error.description.c_str(), static_cast<long long>(delay.count()));
  ++retries_;
  std::weak_ptr<VNTEditionDownload> weak = weak_from_this();
  mainQueue().postDelayed(delay, [weak] {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    self->downloadProgress_ = 0;
    self->start();
  });
}

void VNTEditionDownload::connectionDidFinishLoadingWithResponse(
    const std::shared_ptr<VNTWebServiceResponse>& response, VNTBaseWebServiceRequest& sender) {
  // Answers to the requests of earlier attempts are old news.
  if (ended_ || !isCurrentRequest(sender)) return;
  getAvailableEditionsRequest_.reset();
  if (response && response->message().code() != 0)
    return endWithError({kDownloadErrorDomain, 2, response->message().codeDescription()});
  const json& result = response ? response->resultDictionary() : json();
  const auto list = result.is_object() ? result.find("edition_list") : result.end();
  if (result.is_object() && list != result.end() && list->is_array()) {
    for (const json& element : *list) {
      try {
        if (VNTEdition(element, std::nullopt).editionID == editionID_)
          editionMetaDictionary_ = element;
      } catch (const InvalidEditionError& invalid) {
        logf("Skipping an edition of the list: %s", invalid.what());
      }
    }
  }
  metaAnswered_ = true;
  checkForCompletion();
}

void VNTEditionDownload::connectionDidFailAfterRetryingWithError(const Error& error,
                                                                 VNTBaseWebServiceRequest& sender) {
  if (ended_ || !isCurrentRequest(sender)) return;
  getAvailableEditionsRequest_.reset();
  endWithError(error);
}

void VNTEditionDownload::connectionDidFailAfterRetryingSendLocalEditionsWithError(
    const Error& error, VNTBaseWebServiceRequest& sender) {
  if (ended_ || !isCurrentRequest(sender)) return;
  logf("%s", error.description.c_str());
  getAvailableEditionsRequest_.reset();
  metaAnswered_ = true;
  metaFailure_ = error;
  checkForCompletion();
}

void VNTEditionDownload::checkForCompletion() {
  if (ended_ || !downloadComplete_) return;
  if (editionMetaDictionary_) {
    // "COMPLETE" waits for the installer: the web application opens the
    // edition once it reads it, and a package can still fail to unpack.
    ended_ = true;
    if (auto target = delegate())
      target->editionDownloadDidFinishLoading(*this, dowloadToURL_, *editionMetaDictionary_);
    return;
  }
  // The package is here but its description will not come any more.
  if (!metaAnswered_) return;
  endWithError(metaFailure_.value_or(
      Error{kDownloadErrorDomain, 3,
            "The web service does not list " + editionName(editionID_) + " among its editions."}));
}

void VNTEditionDownload::endWithError(const Error& error) {
  if (ended_) return;
  ended_ = true;
  downloadStatus_ = kDownloadStatusError;
  if (transfer_) transfer_->cancel();
  transfer_.reset();
  file_.reset();
  getAvailableEditionsRequest_.reset();
  if (!dowloadToURL_.empty() && files().exists(dowloadToURL_))
    VNTFileManagement::deleteZipWithURL(dowloadToURL_);
  logf("Download of %s failed: %s", editionName(editionID_).c_str(), error.description.c_str());
  if (auto target = delegate()) target->editionDownloadDidFail(*this, error);
}

}  // namespace vantrel
