#include "webservice/VNTBaseWebServiceRequest.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/BackgroundQueue.h"
#include "platform/Context.h"
#include "platform/JsonText.h"
#include "platform/LogRedaction.h"
#include "platform/MainThread.h"
#include "webservice/URLEncoding.h"
#include "webservice/WebServiceEnvironment.h"

namespace vantrel {

using nlohmann::json;

// Hands the loader's callbacks to the request and keeps it alive while the
// transfer runs.
class VNTBaseWebServiceRequest::Transfer final : public platform::UrlTransferDelegate {
 public:
  explicit Transfer(std::shared_ptr<VNTBaseWebServiceRequest> request)
      : request_(std::move(request)) {}
  void didReceiveResponse(const platform::HttpResponse& response) override {
    if (response.expectedContentLength > 0)
      request_->announcedBytes_ = static_cast<std::size_t>(response.expectedContentLength);
  }
  void didReceiveData(std::string_view chunk) override {
    request_->connectionDidReceiveData(chunk);
  }
  // The transfer is over before the request hears of it, whichever hook a
  // subclass gives it.
  void didFinishLoading() override {
    request_->urlConnection_.reset();
    request_->connectionDidFinishLoading();
  }
  void didFailWithError(const Error& error) override {
    request_->urlConnection_.reset();
    request_->connectionDidFailWithError(error);
  }

 private:
  std::shared_ptr<VNTBaseWebServiceRequest> request_;
};

namespace {

std::string formatFloat(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

}  // namespace

std::pair<double, double> portraitSize(double width, double height) {
  return width < height ? std::pair{width, height} : std::pair{height, width};
}

VNTBaseWebServiceRequest::VNTBaseWebServiceRequest() {
  const auto environment = WebServiceEnvironment::sharedEnvironment();
  std::map<std::string, std::string> body;
  if (auto token = environment->authenticationToken()) body["authentication_token"] = *token;
  const auto application = bundle().infoValue("CFGlobalApplicationID");
  body["global_application_id"] = formatValue(application ? &*application : nullptr);
  auto& device = vantrel::device();
  if (auto identifier = device.identifierForVendor()) body["unique_device_id"] = *identifier;
  body["device_name"] = device.name();
  body["system_name"] = device.systemName();
  body["device_model"] = device.model();
  body["system_version"] = device.systemVersion();
  if (auto version = bundle().infoString("CFBundleShortVersionString"))
    body["app_version"] = *version;
  if (const auto frame = device.firstWindowFrame()) {
    const auto [shorter, longer] = portraitSize(frame->size.width, frame->size.height);
    body["display_width"] = formatFloat(shorter);
    body["display_height"] = formatFloat(longer);
  }
  requestBody_ = std::move(body);
  if (auto base = environment->serverBaseURL()) endpointURL_ = *base + "/index.php/ws";
}

VNTBaseWebServiceRequest::~VNTBaseWebServiceRequest() = default;

void VNTBaseWebServiceRequest::addRequestBodyValue(const std::optional<std::string>& value,
                                                   const std::string& key) {
  auto body = requestBody_;
  if (value) {
    body[key] = urlEncodeStrict(*value);
  } else {
    body.erase(key);
  }
  requestBody_ = std::move(body);
}

std::string VNTBaseWebServiceRequest::bodyText() const { return URLQueryString(requestBody_); }

void VNTBaseWebServiceRequest::start() {
  VANTREL_CHECK_ON_MAIN_THREAD();
  if (requestMethod_.empty()) {
    logf("Internal inconsistency in VNTBaseWebServiceRequest: Request-method string must be set");
    return failWith({kWebServiceErrorDomain, 2, "The request has no action."});
  }
  auto self = shared_from_this();
  if (!endpointURL_) {
    // Reported on a later turn, as a transfer failure would be.
    mainQueue().post([self] {
      self->failWith({kWebServiceErrorDomain, 1,
                      "No server has been chosen yet: set or ask for the application schema "
                      "first."});
    });
    return;
  }
  platform::HttpRequest request;
  request.method = "POST";
  request.url = *endpointURL_ + "/" + requestMethod_;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = bodyText();
  request.idleTimeout = std::chrono::seconds(120);
  urlConnection_ =
      Context::current().platform().urlLoader->start(request, std::make_shared<Transfer>(self));
}

namespace {

// The service answers with small JSON objects (the largest, a list of
// editions, stays well below a megabyte). Anything far beyond is a fault
// or an attack; it is refused as it arrives, so that memory stays bounded
// whatever the server sends.
constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;
// Answers from this size on are read off the main loop.
constexpr std::size_t kReadInBackgroundBytes = 256 * 1024;

}  // namespace

void VNTBaseWebServiceRequest::connectionDidReceiveData(std::string_view chunk) {
  const std::size_t received = data_ ? data_->size() : 0;
  if (chunk.size() > kMaxAnswerBytes - received) {
    // Cancelling drops the transfer, which may hold the last reference.
    const auto self = shared_from_this();
    if (auto transfer = std::exchange(urlConnection_, nullptr)) transfer->cancel();
    data_.reset();
    logf("The answer to %s exceeds %zu bytes; the request fails.", requestMethod_.c_str(),
         kMaxAnswerBytes);
    return connectionDidFailWithError({platform::kUrlErrorDomain,
                                       platform::kUrlErrorDataLengthExceedsMaximum,
                                       "The server's answer is too large."});
  }
  if (!data_) {
    // Growing a long answer as it arrives would copy it again and again on
    // the main loop; the length it announced is trusted only up to the bound.
    data_.emplace();
    data_->reserve(std::min(announcedBytes_, kMaxAnswerBytes));
  }
  data_->append(chunk);
}

void VNTBaseWebServiceRequest::connectionDidFailWithError(const Error& error) { failWith(error); }

std::optional<json> VNTBaseWebServiceRequest::parseAnswer(const std::string* data, Error* error) {
  if (!data || data->empty()) {
    setError(error, {kWebServiceErrorDomain, 3, "The server sent an empty answer."});
    return std::nullopt;
  }
  auto answer = platform::parseJsonText(*data);
  if (!answer) {
    setError(error, {"NSCocoaErrorDomain", 3840, "The server's answer is not valid JSON."});
    return std::nullopt;
  }
  if (!answer->is_object()) {
    setError(error, {kWebServiceErrorDomain, 4, "The server's answer is not a JSON object."});
    return std::nullopt;
  }
  return answer;
}

void VNTBaseWebServiceRequest::connectionDidFinishLoading() { finishLoading(true); }

void VNTBaseWebServiceRequest::finishLoading(bool logAnswer) {
  // Reads the answer, writes its log lines and builds the response; touches
  // only what it holds, so it may run on any thread.
  const auto read = [logAnswer](const std::string* data) {
    Outcome outcome;
    auto answer = parseAnswer(data, &outcome.error);
    if (!answer) return outcome;
    if (logAnswer)
      for (const auto& [key, value] : answer->items()) {
        const json shown = redactedForLog(json{{key, value}})[key];
        logDebugf("%s : %s", key.c_str(),
                  shown.is_string()
                      ? shown.get<std::string>().c_str()
                      : shown.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
      }
    outcome.parsed = true;
    outcome.response = VNTWebServiceResponse::fromDictionary(std::move(*answer));
    return outcome;
  };
  const auto deliver = [](VNTBaseWebServiceRequest& request, const Outcome& outcome) {
    if (!outcome.parsed) return request.failWith(outcome.error);
    if (auto target = request.delegate())
      target->connectionDidFinishLoadingWithResponse(outcome.response, request);
  };
  const auto& queue = Context::current().platform().background;
  if (!queue || !data_ || data_->size() < kReadInBackgroundBytes)
    return deliver(*this, read(data_ ? &*data_ : nullptr));
  // A large answer (a long list of editions) takes long enough to read that
  // the main loop would stall; the request waits for it, alive.
  auto data = std::make_shared<const std::string>(std::move(*data_));
  data_.reset();
  platform::runInBackground<Outcome>(
      *queue, [read, data] { return read(data.get()); },
      [self = shared_from_this(), deliver](Outcome outcome) { deliver(*self, outcome); });
}

void VNTBaseWebServiceRequest::failWith(const Error& error) {
  if (auto target = delegate()) target->connectionDidFailAfterRetryingWithError(error, *this);
}

void VNTBaseWebServiceRequest::failWithLocalEditions(const Error& error) {
  if (auto target = delegate())
    target->connectionDidFailAfterRetryingSendLocalEditionsWithError(error, *this);
}

}  // namespace vantrel
