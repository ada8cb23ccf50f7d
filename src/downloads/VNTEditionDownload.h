#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/PackageIntegrity.h"
#include "downloads/ResumeNote.h"
#include "editions/VNTFileManagement.h"
#include "platform/Export.h"
#include "platform/FileSystem.h"
#include "platform/UrlLoader.h"
#include "webservice/VNTWebServiceRequests.h"

namespace vantrel {

inline constexpr const char* kDownloadErrorDomain = "VNTDownloadErrorDomain";
// The package is not the one the web service vouched for (its digest or
// signature).
inline constexpr long kDownloadErrorPackageMismatch = 6;

// Where a download stands; the report shows the text of each.
inline constexpr std::int64_t kDownloadStatusPending = 0;      // "PENDING"
inline constexpr std::int64_t kDownloadStatusDownloading = 1;  // "DOWNLOADING"
inline constexpr std::int64_t kDownloadStatusComplete = 2;     // "COMPLETE"
inline constexpr std::int64_t kDownloadStatusError = 3;        // "ERROR"

// A transfer failure is retried this many times.
inline constexpr std::int64_t kMaximumDownloadRetries = 3;
// Redirects followed within one attempt.
inline constexpr int kMaximumDownloadRedirects = 10;
// A package without an announced length may fill the disk up to this much
// of its free space (as measured when the body starts) and no further.
inline constexpr std::uint64_t kDownloadSpaceMargin = 64ull * 1024 * 1024;

class VNTEditionDownload;

// Hears how a download ended: exactly one of the two, once, on the main
// thread.
class VNTEditionDownloadDelegate {
 public:
  virtual ~VNTEditionDownloadDelegate() = default;

  // The whole package is in `zipFile`, and the web service described the
  // edition with `meta` (its object from "edition_list"). The status is
  // still "DOWNLOADING": the delegate sets the outcome of its install.
  virtual void editionDownloadDidFinishLoading(VNTEditionDownload& download,
                                               const fs::path& zipFile,
                                               const nlohmann::json& meta) = 0;

  // The download ended without a package to install: the transfer failed
  // for good, the web service refused or never gave the edition's
  // description, or the package could not be saved. The status is "ERROR"
  // and the partial package is gone.
  virtual void editionDownloadDidFail(VNTEditionDownload& download, const Error& error) = 0;
};

// Fetches one edition's package into "zipDownloads/<id>.zip", chunk by chunk
// (nothing of it held in memory), hashing it (SHA-256) as it arrives, on the
// background queue from the file so that the main loop only writes, while
// a get-available-editions request looks up the edition's description.
// When both are there it tells its delegate. Redirects are followed (at
// most kMaximumDownloadRedirects per attempt), each hop held to the URL
// rule; a hop that breaks it ends the download. A failed transfer (a
// network failure, or an HTTP status other than 2xx) is tried again after
// retries² + (random mod 1000) ms, at most three times over the download's
// life.
//
// An attempt goes on from the bytes already on disk when the first answer
// named a validator (a strong ETag, else Last-Modified): it asks for the
// rest with Range and If-Range. A 206 whose Content-Range starts where the
// file ends is appended; a 200 starts the file again; a 206 for another
// part fails the attempt and the next one starts afresh. The validator,
// URL and length are kept in a ResumeNote beside the file, so that a
// download of the same package after the shell ended goes on from there
// too. Main thread only.
class VANTREL_EXPORT VNTEditionDownload final
    : public VNTBaseWebServiceRequestDelegate,
      public std::enable_shared_from_this<VNTEditionDownload> {
 public:
  // Chooses the zip file. A partial package there whose note matches this
  // download (see ResumeNote) is kept, to be hashed at start and continued;
  // anything else there is deleted. Status "PENDING".
  VNTEditionDownload(EditionID editionID, std::string downloadURL,
                     PackageExpectation expected = {});
  ~VNTEditionDownload() override;
  VNTEditionDownload(const VNTEditionDownload&) = delete;
  VNTEditionDownload& operator=(const VNTEditionDownload&) = delete;

  // Starts an attempt: the transfer and a new description request, side
  // by side. A partial package kept from an earlier shell is first hashed
  // off the main loop (the platform's background queue); the attempt starts
  // when that is done, from its end, or from the first byte when the file
  // could not be read. Meanwhile the download stays "PENDING" and a second
  // start does nothing.
  void start();

  // Tells the delegate once the transfer has finished, the hash has caught
  // up with the file and the description is there; ends the download when
  // the description can no longer come.
  void checkForCompletion();

  std::string downloadStatusString() const;

  // Until the delegate has been told how the download ended.
  bool isRunning() const { return !ended_; }

  // Description request callbacks.
  void connectionDidFinishLoadingWithResponse(
      const std::shared_ptr<VNTWebServiceResponse>& response,
      VNTBaseWebServiceRequest& sender) override;
  void connectionDidFailAfterRetryingWithError(const Error& error,
                                               VNTBaseWebServiceRequest& sender) override;
  void connectionDidFailAfterRetryingSendLocalEditionsWithError(
      const Error& error, VNTBaseWebServiceRequest& sender) override;

  EditionID editionID() const { return editionID_; }
  std::int64_t downloadStatus() const { return downloadStatus_; }
  // For the installer: a finished transfer stays "DOWNLOADING" until the
  // installer reports "COMPLETE" (installed) or "ERROR" (not installable).
  void setDownloadStatus(std::int64_t status) { downloadStatus_ = status; }
  bool downloadComplete() const { return downloadComplete_; }
  std::int64_t downloadSize() const { return downloadSize_; }
  std::int64_t downloadProgress() const { return downloadProgress_; }
  std::int64_t retries() const { return retries_; }
  // What the web service said the package must be.
  const PackageExpectation& expected() const { return expected_; }
  // The SHA-256 of the bytes in the zip file; nothing when it could not be
  // computed.
  std::optional<platform::Sha256Digest> packageDigest() const;
  // The SHA-256 the package server sent (Repr-Digest, Content-Digest).
  const std::optional<platform::Sha256Digest>& serverDigest() const { return serverDigest_; }
  const std::string& downloadURL() const { return downloadURL_; }
  // Empty when the data directory was missing at creation.
  const fs::path& dowloadToURL() const { return dowloadToURL_; }
  const std::optional<nlohmann::json>& editionMetaDictionary() const {
    return editionMetaDictionary_;
  }
  const std::shared_ptr<VNTGetAvailableEditionsWebServiceRequest>& getAvailableEditionsRequest()
      const {
    return getAvailableEditionsRequest_;
  }
  std::shared_ptr<VNTEditionDownloadDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<VNTEditionDownloadDelegate> delegate) {
    delegate_ = std::move(delegate);
  }

 private:
  class Transfer;

  // Drops what is on disk: the next attempt starts from the first byte.
  void discardPartial();
  // A new hash, for a file that starts empty.
  void discardPartialHash();
  // Keeps a partial package left by an earlier shell when its note
  // matches; otherwise deletes it.
  void adoptPartial();
  // Hashes the kept partial package on the background queue, then starts.
  void hashPartialThenStart();
  // Hashes the bytes written since the last job, unless a job runs (its
  // answer calls this again).
  void hashArrived();
  // Whether the hash covers every byte of the file.
  bool hashCaughtUp() const;
  // Hands the file's bytes from `hashed_` to `until` to the hash on the
  // background queue, then runs `then` on the main thread, with whether
  // they were read; not when the download is gone by then.
  void hashFile(std::uint64_t until, std::function<void(VNTEditionDownload&, bool read)> then);
  // The 206 answers a range other than the one asked for.
  bool rangeMatches(const platform::HttpResponse& response) const;
  void startTransfer(const std::string& url);
  void followRedirect(const std::string& url);
  void transferDidReceiveResponse(const platform::HttpResponse& response);
  // Whether the chunk keeps the body within its announced length, or
  // without one within the disk's free space less kDownloadSpaceMargin;
  // ends the download when it does not.
  bool bodyWithinBounds(std::size_t chunkSize);
  void transferDidReceiveData(std::string_view chunk);
  void transferDidFinishLoading();
  void transferDidFail(const Error& error);
  void endWithError(const Error& error);
  bool isCurrentRequest(const VNTBaseWebServiceRequest& sender) const {
    return getAvailableEditionsRequest_ && getAvailableEditionsRequest_.get() == &sender;
  }

  bool downloadComplete_ = false;
  EditionID editionID_;
  std::int64_t downloadStatus_ = kDownloadStatusPending;
  std::int64_t downloadSize_ = 0;
  std::int64_t downloadProgress_ = 0;
  std::weak_ptr<VNTEditionDownloadDelegate> delegate_;
  std::string downloadURL_;
  fs::path dowloadToURL_;
  std::int64_t retries_ = 0;
  int redirects_ = 0;
  // How much body the disk can take, measured at this attempt's first chunk.
  std::optional<std::uint64_t> spaceForBody_;
  PackageExpectation expected_;
  // The SHA-256 of the first `hashed_` bytes of the zip file, computed off
  // the main loop from the file as the bytes arrive; null while a job holds
  // it (`hashJob_`) and when it cannot be computed (then only a package that
  // needs no check installs). `hashGeneration_` counts the times the file
  // started again.
  std::unique_ptr<platform::Sha256> hasher_;
  std::uint64_t hashed_ = 0;
  std::uint64_t hashGeneration_ = 0;
  bool hashJob_ = false;
  std::optional<platform::Sha256Digest> serverDigest_;
  // The bytes on disk were kept from an earlier shell and are not hashed
  // yet (they are being hashed while `hashJob_`).
  bool partialUnhashed_ = false;
  // The If-Range value for a resumed attempt; empty when the package server
  // gave none and every attempt starts afresh.
  std::string validator_;
  // Whether the running attempt asked for the rest from downloadProgress_.
  bool askedForRange_ = false;
  // Whether the running attempt's bytes go after those in the file.
  bool appending_ = false;
  std::optional<nlohmann::json> editionMetaDictionary_;
  std::shared_ptr<VNTGetAvailableEditionsWebServiceRequest> getAvailableEditionsRequest_;

  // The running attempt's transfer and open zip file.
  std::shared_ptr<platform::UrlTransfer> transfer_;
  std::unique_ptr<platform::AppendingFile> file_;
  // The description request of this attempt has answered (with or without
  // the edition); `metaFailure_` says why it has none, when it failed.
  bool metaAnswered_ = false;
  std::optional<Error> metaFailure_;
  bool ended_ = false;
};

}  // namespace vantrel
