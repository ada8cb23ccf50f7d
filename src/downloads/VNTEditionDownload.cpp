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

namespace {

// A package on disk is read back this much at a time.
constexpr std::size_t kReadPiece = 1024 * 1024;

// What a whole answer offers to resume with: its strong ETag, else its
// Last-Modified; empty when neither is usable.
std::string validatorOf(const platform::HttpResponse& response) {
  for (const char* name : {"ETag", "Last-Modified"})
    if (const std::string* value = response.header(name);
        value && ResumeNote::usableValidator(*value))
      return *value;
  return {};
}

// The decimal number `text` is, within int64; nothing for anything else.
std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (!platform::ascii::isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

VNTEditionDownload::VNTEditionDownload(EditionID editionID, std::string downloadURL,
                                       PackageExpectation expected)
    : editionID_(editionID), downloadURL_(std::move(downloadURL)), expected_(std::move(expected)) {
  dowloadToURL_ = VNTFileManagement::zipFileLocationForEditionID(editionID).value_or(fs::path());
  adoptPartial();
}

void VNTEditionDownload::adoptPartial() {
  discardPartialHash();
  if (dowloadToURL_.empty()) return;
  const auto note = ResumeNote::read(dowloadToURL_);
  const auto length = files().fileLength(dowloadToURL_, nullptr);
  const std::string sha256 = expected_.sha256 ? hexOf(*expected_.sha256) : std::string();
  if (note && length && *length > 0 && hasher_ && note->url == downloadURL_ &&
      note->sha256 == sha256 && *length <= static_cast<std::uint64_t>(note->length)) {
    // The report shows the bytes on disk at once; they are hashed at start.
    validator_ = note->validator;
    downloadSize_ = note->length;
    downloadProgress_ = static_cast<std::int64_t>(*length);
    partialUnhashed_ = true;
    return;
  }
  if (note || length)
    logf("Discarding the partial package of %s: %s", editionName(editionID_).c_str(),
         note ? "it is not the package asked for now." : "nothing says how to resume it.");
  discardPartial();
}

void VNTEditionDownload::discardPartialHash() {
  Error error;
  const auto& integrity = Context::current().platform().integrity;
  hasher_ = integrity ? integrity->sha256(&error) : nullptr;
  hashed_ = 0;
  ++hashGeneration_;
  if (!hasher_)
    logf("No SHA-256 for the package of %s: %s", editionName(editionID_).c_str(),
         error.description.c_str());
  serverDigest_.reset();
}

void VNTEditionDownload::hashPartialThenStart() {
  // Hashed from disk once, off the main loop (a hundred megabytes take tens
  // of milliseconds); from here the hash goes on with what arrives.
  hashFile(static_cast<std::uint64_t>(downloadProgress_), [](VNTEditionDownload& self, bool read) {
    self.partialUnhashed_ = false;
    if (self.ended_) return;
    if (read) {
      logf("Resuming the download of %s from byte %lld of %lld.",
           editionName(self.editionID_).c_str(), static_cast<long long>(self.downloadProgress_),
           static_cast<long long>(self.downloadSize_));
    } else {
      logf("Discarding the partial package of %s: it could not be read.",
           editionName(self.editionID_).c_str());
      self.discardPartial();
      self.downloadSize_ = 0;
    }
    self.start();
  });
}

void VNTEditionDownload::hashArrived() {
  if (hashJob_ || !hasher_ || hashed_ >= static_cast<std::uint64_t>(downloadProgress_)) return;
  hashFile(static_cast<std::uint64_t>(downloadProgress_), [](VNTEditionDownload& self, bool) {
    self.hashArrived();
    self.checkForCompletion();
  });
}

bool VNTEditionDownload::hashCaughtUp() const {
  return !hashJob_ && (!hasher_ || hashed_ == static_cast<std::uint64_t>(downloadProgress_));
}

void VNTEditionDownload::hashFile(std::uint64_t until,
                                  std::function<void(VNTEditionDownload&, bool read)> then) {
  // The job holds the hash until its answer hands it back; the bytes it
  // reads were written before it was queued. A file started again meanwhile
  // has a new hash, and the job's answer is void.
  hashJob_ = true;
  const std::uint64_t from = hashed_;
  const std::uint64_t generation = hashGeneration_;
  auto hasher = std::make_shared<std::unique_ptr<platform::Sha256>>(std::move(hasher_));
  std::function<std::optional<Error>()> work = [fileSystem = Context::current().platform().files,
                                                file = dowloadToURL_, from, until,
                                                hasher]() -> std::optional<Error> {
    std::uint64_t read = 0;
    Error error;
    if (!fileSystem->readRangeInPieces(
            file, from, until - from, kReadPiece,
            [&](std::string_view piece) {
              (*hasher)->update(piece);
              read += piece.size();
              return true;
            },
            &error))
      return error;
    if (read != until - from)
      return Error{kDownloadErrorDomain, 1,
                   "The package file ended before the bytes written to it."};
    return std::nullopt;
  };
  std::weak_ptr<VNTEditionDownload> weak = weak_from_this();
  std::function<void(std::optional<Error>)> done = [weak, hasher, generation, until,
                                                    then](std::optional<Error> failure) {
    // A download dropped meanwhile leaves its file for the next one.
    auto self = weak.lock();
    if (!self) return;
    self->hashJob_ = false;
    const bool current = generation == self->hashGeneration_;
    if (current && !failure) {
      self->hasher_ = std::move(*hasher);
      self->hashed_ = until;
    } else if (current) {
      // Without the hash only a package that nothing vouches for installs.
      logf("No SHA-256 for the package of %s: %s", editionName(self->editionID_).c_str(),
           failure->description.c_str());
    }
    then(*self, current && !failure);
  };
  if (const auto& queue = Context::current().platform().background)
    return platform::runInBackground<std::optional<Error>>(*queue, std::move(work),
                                                           std::move(done));
  done(work());
}

void VNTEditionDownload::discardPartial() {
  partialUnhashed_ = false;
  file_.reset();
  if (!dowloadToURL_.empty()) {
    if (files().exists(dowloadToURL_)) VNTFileManagement::deleteZipWithURL(dowloadToURL_);
    const fs::path note = ResumeNote::pathFor(dowloadToURL_);
    Error error;
    if (files().exists(note) && !files().removeItem(note, &error))
      logf("%s", error.description.c_str());
  }
  downloadProgress_ = 0;
  validator_.clear();
  appending_ = false;
  discardPartialHash();
}

std::optional<platform::Sha256Digest> VNTEditionDownload::packageDigest() const {
  if (!hasher_ || !hashCaughtUp()) return std::nullopt;
  return hasher_->digest();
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
  // The kept part's hashing starts the attempt when it is done.
  if (partialUnhashed_) {
    if (!hashJob_) hashPartialThenStart();
    return;
  }
  file_.reset();
  // Without a validator the server cannot say whether the bytes on disk
  // still belong to its package: the attempt starts afresh, and nothing of
  // a failed attempt can precede what this one writes.
  if (validator_.empty() || downloadProgress_ <= 0) discardPartial();

  redirects_ = 0;
  spaceForBody_.reset();
  appending_ = false;
  askedForRange_ = downloadProgress_ > 0;
  // An earlier shell may have ended between the last byte and the install.
  const bool wholeOnDisk = askedForRange_ && downloadProgress_ == downloadSize_;
  if (!wholeOnDisk) startTransfer(downloadURL_);
  downloadComplete_ = wholeOnDisk;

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
  if (askedForRange_) {
    request.headers.emplace_back("Range", "bytes=" + std::to_string(downloadProgress_) + "-");
    request.headers.emplace_back("If-Range", validator_);
  }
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
  if (response.statusCode == 206) {
    if (askedForRange_ && rangeMatches(response)) {
      // The rest of the package: it goes after the bytes on disk, and the
      // size stays the whole package's.
      appending_ = true;
      if (downloadSize_ < 0 && response.expectedContentLength >= 0)
        downloadSize_ = downloadProgress_ + response.expectedContentLength;
      if (auto digest = vantrel::serverDigest(response, false)) serverDigest_ = digest;
      return;
    }
    // A part other than the one asked for cannot be joined to the file; the
    // next attempt asks for the whole package.
    transfer_->cancel();
    discardPartial();
    return transferDidFail({platform::kUrlErrorDomain, platform::kUrlErrorBadServerResponse,
                            "The package server sent a part of the package other than the one "
                            "asked for."});
  }
  if (response.statusCode >= 200 && response.statusCode < 300) {
    // The whole package (the server ignored the range, or the package has
    // changed since): the file starts again.
    if (askedForRange_ || downloadProgress_ > 0) discardPartial();
    appending_ = false;
    downloadSize_ = response.expectedContentLength;
    serverDigest_ = vantrel::serverDigest(response, true);
    validator_ = validatorOf(response);
    if (!validator_.empty() && downloadSize_ > 0) {
      const std::string sha256 = expected_.sha256 ? hexOf(*expected_.sha256) : std::string();
      Error error;
      if (!ResumeNote{downloadURL_, validator_, downloadSize_, sha256}.write(dowloadToURL_, &error))
        logf("%s", error.description.c_str());
    }
    return;
  }
  // An error page is not a package (and says nothing of its size while
  // part of it is on disk).
  if (downloadProgress_ == 0) downloadSize_ = response.expectedContentLength;
  transfer_->cancel();
  transferDidFail({platform::kUrlErrorDomain, platform::kUrlErrorBadServerResponse,
                   "The package server answered with HTTP status " +
                       std::to_string(response.statusCode) + "."});
}

bool VNTEditionDownload::rangeMatches(const platform::HttpResponse& response) const {
  // "bytes FIRST-LAST/TOTAL", asked for as "bytes=<on disk>-".
  const std::string* range = response.header("Content-Range");
  if (!range) return false;
  std::string_view text = *range;
  if (!text.starts_with("bytes ")) return false;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  const auto first = decimal(text.substr(0, dash));
  const auto last = decimal(text.substr(dash + 1, slash - dash - 1));
  const auto total = decimal(text.substr(slash + 1));
  if (!first || !last || !total || *first != downloadProgress_ || *last + 1 != *total ||
      *first > *last)
    return false;
  if (downloadSize_ >= 0 && *total != downloadSize_) return false;
  return response.expectedContentLength < 0 || response.expectedContentLength == *total - *first;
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
    file_ = files().openForAppending(dowloadToURL_, !appending_, &error);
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
  hashArrived();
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
  // The hash catches up with the file first; its answer checks again.
  if (ended_ || !downloadComplete_ || !hashCaughtUp()) return;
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
  // What is on disk is kept only for a resume; an ended download has none.
  const auto progress = downloadProgress_;
  discardPartial();
  downloadProgress_ = progress;
  logf("Download of %s failed: %s", editionName(editionID_).c_str(), error.description.c_str());
  if (auto target = delegate()) target->editionDownloadDidFail(*this, error);
}

}  // namespace vantrel
