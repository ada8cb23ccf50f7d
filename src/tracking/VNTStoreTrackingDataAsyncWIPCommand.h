#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commands/VNTBaseAsyncWIPCommand.h"
#include "webservice/VNTWebServiceRequests.h"

namespace vantrel {

// Stamps the web application's usage records, keeps them in the shared
// tracking store and uploads them one per request ("store_tracking_data"):
// a single upload, or a chain that sends the oldest record until the store
// is empty. Answers that carry "trackingHash" or the stored hashes keep it
// registered; it leaves its delegate with its final answer, or, when its
// work ends after an intermediate answer, without one. Main thread only.
class VNTStoreTrackingDataAsyncWIPCommand final : public VNTBaseAsyncWIPCommand {
 public:
  // What `start` does with the call: upload the stored records
  // ("sendStoredTrackingData"), or make a record of argument 0 and store it,
  // then send it unless argument 1 says not to ("storeTrackingData"), or only
  // send it ("sendTrackingData").
  enum class Work { kUploadStored, kStore, kSend };

  VNTStoreTrackingDataAsyncWIPCommand(platform::InvokedCommand command,
                                      std::shared_ptr<platform::CommandDelegate> commandDelegate,
                                      Work work = Work::kUploadStored);

  // Whether a "storeTrackingData" or "sendTrackingData" call asks to send
  // now: argument 1 read as a boolean, true when the call has no argument 1.
  static bool sendFlag(const platform::InvokedCommand& command);

  // Does the command's work (see Work).
  void start() override;

  // Makes a record from argument 0 and stores it (answered once it is on
  // disk) and/or sends it.
  void saveData(bool save, bool send) override;

  // Sends the stored record with `hash` (the oldest when none matches or
  // `hash` is empty); with `answerHashes`, first answers the stored hashes.
  void uploadTrackingStore(const std::string& hash, bool answerHashes);

  void connectionDidFinishLoadingWithResponse(
      const std::shared_ptr<VNTWebServiceResponse>& response,
      VNTBaseWebServiceRequest& sender) override;
  void connectionDidFailAfterRetryingWithError(const Error& error,
                                               VNTBaseWebServiceRequest& sender) override;

  bool sendOnce() const { return sendOnce_; }

 private:
  // Uploads stored records, the one with argument 0's hash or else all of
  // them oldest first, once the chosen server answers a connection.
  void uploadStored();
  void sendRecord(const std::string& record);
  void recordRemoved(const Error* failure);
  void answerFinal(const platform::PluginResult& result);
  void endQuietly();

  const Work work_;
  bool sendOnce_ = false;
  bool ended_ = false;
};

}  // namespace vantrel
