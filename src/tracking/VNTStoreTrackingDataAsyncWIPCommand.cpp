/*
 * Carries one bridge call through a chain of callbacks that stores, sends or uploads tracking
 * records. `start` picks the path, `sendRecord` posts one record, an accepting answer removes that
 * record from the store, and the removal either ends the call or sends the next oldest.
 * `sendOnce_` decides between those two, and `ended_` keeps a quiet ending from completing a call
 * that has had its final answer. Intermediate answers go straight to `completeWithResult`. Store
 * callbacks hold the command strongly, while the reachability check and the request get it weakly.
 */
#include "tracking/VNTStoreTrackingDataAsyncWIPCommand.h"

#include <chrono>
#include <cstdio>

#include "common/BridgeArguments.h"
#include "common/MD5.h"
#include "common/PluginEnvelopes.h"
#include "platform/Context.h"
#include "platform/JsonText.h"
#include "platform/MainThread.h"
#include "tracking/TrackingNotifications.h"
#include "tracking/TrackingStore.h"

namespace vantrel {

using nlohmann::json;

namespace {

// How long the connectivity check waits for the server to accept.
constexpr std::chrono::seconds kReachabilityTimeout{5};

// A JSON object from outside text (the web application, the file, the
// web service), or nothing when the text is not one.
std::optional<json> parseObject(std::string_view text) {
  // Valid JSON of another kind, such as an array or a number, also gives nothing, so callers can
  // look up keys without checking the type.
  auto parsed = platform::parseJsonText(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

struct Record {
  std::string text;
  std::string hash;
};

// The call's record stamped with the time it was made and that time's hash.
Record makeRecord(const json* argument) {
  // Stays empty when the argument is missing, of another type or not parseable. The call still
  // yields a record, holding just the two stamped fields.
  json object = json::object();
  if (argument && (argument->is_string() || argument->is_object())) {
    // An object is turned into text and parsed again, so both forms take the same path. The
    // replace handler swaps invalid UTF-8 for a substitute character where dump would otherwise
    // throw.
    const std::string text = argument->is_string()
                                 ? argument->get<std::string>()
                                 : argument->dump(-1, ' ', false, json::error_handler_t::replace);
    if (auto parsed = parseObject(text)) object = std::move(*parsed);
  }
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char stamp[64];
  // Six decimals: 1700000000.25 becomes "1700000000.250000", and the hash is taken over that text,
  // not over the record's content.
  std::snprintf(stamp, sizeof stamp, "%f", now);
  Record record;
  record.hash = MD5(stamp);
  // Set after parsing, so these two values replace fields of the same name sent by the web
  // application.
  object["action_time"] = now;
  object["tracking_hash"] = record.hash;
  record.text = object.dump(-1, ' ', false, json::error_handler_t::replace);
  return record;
}

platform::PluginResult savingFailure(const Error& error) {
  return pluginFailureResultWithMessageDictionary(
      json{{"message", "Error saving tracking data:" + error.description}});
}

// `response` is the parsed answer object after "success" but the error's description, a string,
// after "error".
void postUploadOutcome(const char* status, json response) {
  notifications().post({kStoreDataSuccessfullyUploadedNotification,
                        json{{"status", status}, {"response", std::move(response)}}});
}

}  // namespace

bool VNTStoreTrackingDataAsyncWIPCommand::sendFlag(const platform::InvokedCommand& command) {
  const json* flag = command.argument(1);
  return flag == nullptr || lenientFlag(*flag);
}

VNTStoreTrackingDataAsyncWIPCommand::VNTStoreTrackingDataAsyncWIPCommand(
    platform::InvokedCommand command, std::shared_ptr<platform::CommandDelegate> commandDelegate,
    Work work)
    : VNTBaseAsyncWIPCommand(std::move(command), std::move(commandDelegate)), work_(work) {}

void VNTStoreTrackingDataAsyncWIPCommand::start() {
  VANTREL_CHECK_ON_MAIN_THREAD();
  switch (work_) {
    case Work::kUploadStored:
      return uploadStored();
    case Work::kStore:
      return saveData(true, true);
    case Work::kSend:
      return saveData(false, true);
  }
}

void VNTStoreTrackingDataAsyncWIPCommand::uploadStored() {
  const json* argument = command().argument(0);
  // Anything but a string reads as empty, which asks for the whole store to be uploaded.
  const std::string hash = argument && argument->is_string() ? argument->get<std::string>() : "";
  // The question is whether the server the upload goes to can be reached.
  const auto server = VNTStoreTrackingDataWebServiceRequest(std::string()).endpointURL();
  // The request above is never started; it only supplies the address. Having no address is
  // answered like an unreachable server.
  if (!server) {
    return answerFinal(
        pluginFailureResultWithMessageDictionary(json{{"message", "No connection available"}}));
  }
  std::weak_ptr<VNTBaseAsyncWIPCommand> weak = weak_from_this();
  reachability().checkServer(*server, kReachabilityTimeout, [weak, hash](bool reachable) {
    auto self = std::static_pointer_cast<VNTStoreTrackingDataAsyncWIPCommand>(weak.lock());
    if (!self) return;
    if (!reachable) {
      return self->answerFinal(
          pluginFailureResultWithMessageDictionary(json{{"message", "No connection available"}}));
    }
    // Chooses the chain. It has to come before the call below, which sets the flag back to true
    // when a hash names a single record.
    self->sendOnce_ = false;
    self->uploadTrackingStore(hash, true);
  });
}

void VNTStoreTrackingDataAsyncWIPCommand::saveData(bool save, bool send) {
  sendOnce_ = true;
  // An argument 1 overrides the caller's choice. The check is needed because `sendFlag` returns
  // true for a missing argument and would replace `send`.
  if (command().argument(1)) send = sendFlag(command());
  const Record record = makeRecord(command().argument(0));
  if (save) {
    // The store keeps the command alive until the record is on disk: a call
    // that asked for no upload is registered nowhere else.
    auto self = std::static_pointer_cast<VNTStoreTrackingDataAsyncWIPCommand>(shared_from_this());
    TrackingStore::sharedTrackingStore()->append(
        record.text, [self, hash = record.hash, send](const Error* failure) {
          if (failure) return self->answerFinal(savingFailure(*failure));
          self->completeWithResult(
              pluginSuccessResultWithMessageDictionary(json{{"trackingHash", hash}}));
          // Sends the oldest stored record, which need not be the new one: if A was waiting when B
          // was stored, A goes out now and B stays.
          if (send) return self->uploadTrackingStore(std::string(), false);
          self->endQuietly();
        });
    return;
  }
  if (send) {
    // This record was never stored, so the removal after its delivery normally matches nothing,
    // which `remove` accepts.
    sendRecord(record.text);
    completeWithResult(
        pluginSuccessResultWithMessageDictionary(json{{"trackingHash", record.hash}}));
    return;
  }
  // Every call is answered once, this one too.
  answerFinal(pluginFailureResultWithMessageDictionary(
      json{{"message", "The record was neither stored nor sent: sending was turned off."}}));
}

void VNTStoreTrackingDataAsyncWIPCommand::uploadTrackingStore(const std::string& hash,
                                                              bool answerHashes) {
  const auto store = TrackingStore::sharedTrackingStore();
  // Comes back with the same arguments once the file is read. The strong reference keeps the
  // command alive until then.
  if (!store->loaded()) {
    auto self = std::static_pointer_cast<VNTStoreTrackingDataAsyncWIPCommand>(shared_from_this());
    return store->whenLoaded(
        [self, hash, answerHashes] { self->uploadTrackingStore(hash, answerHashes); });
  }
  const std::vector<std::string> records = store->records();
  if (records.empty()) {
    if (answerHashes) {
      completeWithResult(pluginSuccessResultWithMessageDictionary(
          json{{"count", 0}, {"trackingDataList", json::array()}}));
    }
    return endQuietly();
  }
  // A named record is sent alone, so its removal does not start a chain.
  if (!hash.empty()) sendOnce_ = true;
  std::string chosen = records.front();
  json hashes = json::array();
  // A record without a hash is left out of the list but can still be sent, being the default when
  // it is the oldest. Three records, one of them without a hash, give a count of 2. If several
  // match `hash`, the newest wins, as later matches overwrite `chosen`.
  for (const auto& record : records) {
    auto found = TrackingStore::trackingHashOf(record);
    if (!found) continue;
    if (!hash.empty() && *found == hash) chosen = record;
    hashes.push_back(std::move(*found));
  }
  if (answerHashes) {
    // A braced list is evaluated left to right, so the size is read before `hashes` is moved.
    // Swapping the two entries would report 0.
    completeWithResult(pluginSuccessResultWithMessageDictionary(
        json{{"count", hashes.size()}, {"trackingDataList", std::move(hashes)}}));
  }
  sendRecord(chosen);
}

void VNTStoreTrackingDataAsyncWIPCommand::sendRecord(const std::string& record) {
  auto request = std::make_shared<VNTStoreTrackingDataWebServiceRequest>(record);
  // Set before `start`, which can report a failure before it returns.
  request->setDelegate(weak_from_this());
  request->start();
}

void VNTStoreTrackingDataAsyncWIPCommand::connectionDidFinishLoadingWithResponse(
    const std::shared_ptr<VNTWebServiceResponse>& response, VNTBaseWebServiceRequest& sender) {
  // Posted for any answer that is a JSON object, before "is_stored" is looked at, so "success"
  // here means that the server answered.
  if (const auto& body = sender.data()) {
    if (auto answer = parseObject(*body)) postUploadOutcome("success", std::move(*answer));
  }
  // An answer that is not an envelope reads as code 0 without "is_stored".
  const json result = response ? response->resultDictionary() : json::object();
  // A missing response is not null here but an empty object with code 0, so it goes on to the
  // "Store not successful." answer below.
  if (result.is_null()) return endQuietly();
  const auto code = response ? response->message().code() : 0;
  const auto stored = result.is_object() ? result.find("is_stored") : result.end();
  const bool hasStored = result.is_object() && stored != result.end();
  // Ends without removing anything, so a stored record waits for a later upload.
  if (code != 0 && !hasStored) return endQuietly();
  if (code == 0 && (!hasStored || !lenientFlag(*stored))) {
    return answerFinal(
        pluginFailureResultWithMessageDictionary(json{{"message", "Store not successful."}}));
  }
  // Only the derived request gives back the text it sent, and the removal below finds the record
  // by that text.
  const auto* request = dynamic_cast<const VNTStoreTrackingDataWebServiceRequest*>(&sender);
  if (!request) return endQuietly();
  auto self = std::static_pointer_cast<VNTStoreTrackingDataAsyncWIPCommand>(shared_from_this());
  const bool answerWhenEmpty = code == 0;
  TrackingStore::sharedTrackingStore()->remove(
      request->dataString(), [self, answerWhenEmpty](const Error* failure) {
        // The record is still stored: going on would send it again.
        if (failure) return self->answerFinal(savingFailure(*failure));
        if (answerWhenEmpty && TrackingStore::sharedTrackingStore()->empty())
          self->answerFinal(pluginSuccessResultWithMessageDictionary());
        // The sent record is gone, so the next round picks the new oldest and lists again: with A
        // and B stored, each with a hash, count 2 goes out before A and count 1 before B.
        if (!self->sendOnce_) return self->uploadTrackingStore(std::string(), true);
        self->endQuietly();
      });
}

// The record stays stored and a running chain stops here, since only a confirmed removal starts
// the next round.
void VNTStoreTrackingDataAsyncWIPCommand::connectionDidFailAfterRetryingWithError(
    const Error& error, VNTBaseWebServiceRequest&) {
  postUploadOutcome("error", error.description);
  endQuietly();
}

// Does not look at `ended_` itself; setting it turns a later `endQuietly` into a no-op, as when a
// single upload empties the store and the removal callback runs on to its end.
void VNTStoreTrackingDataAsyncWIPCommand::answerFinal(const platform::PluginResult& result) {
  ended_ = true;
  completeWithResult(result);
}

void VNTStoreTrackingDataAsyncWIPCommand::endQuietly() {
  if (ended_) return;
  ended_ = true;
  completeWithoutResult();
}

}  // namespace vantrel
