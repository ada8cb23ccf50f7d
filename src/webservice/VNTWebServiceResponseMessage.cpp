/*
 * Turns the parsed JSON of an answer into a response object. fromDictionary() checks the answer's
 * shape, builds the message part from the same JSON and moves the result out. The message part
 * tolerates missing fields by keeping its defaults, and its code is described from one fixed
 * table.
 */
#include "webservice/VNTWebServiceResponseMessage.h"

#include "editions/VNTEdition.h"
#include "platform/Log.h"

namespace vantrel {

using nlohmann::json;

VNTWebServiceResponseMessage::VNTWebServiceResponseMessage(const json* message) {
  if (message == nullptr || !message->is_object()) return;
  // Each field is read on its own: a missing code leaves 0, which the table describes as success,
  // and a text that is not a string leaves message_ empty.
  if (const auto code = message->find("code"); code != message->end()) code_ = integerValue(*code);
  if (const auto text = message->find("text"); text != message->end() && text->is_string())
    message_ = text->get<std::string>();
}

std::string VNTWebServiceResponseMessage::codeDescription() const {
  return descriptionForCode(code_);
}

std::string VNTWebServiceResponseMessage::descriptionForCode(std::int64_t code) {
  switch (code) {
    case -1:
      return "Unknown error";
    case 0:
      return "Operation completed successfully";
    case 10:
      return "Error performing operation: user disabled";
    case 20:
      return "Incorrect username or password";
    case 30:
      return "Download error: bundle IDs not found";
    case 40:
      return "Error revoking user auth token";
    case 50:
      return "Invalid user auth token";
    case 60:
      return "No bundles available for user";
    case 70:
      return "Global application ID does not exist";
    case 100:
      return "Operation not permitted";
    case 210:
      return "Required parameter missing";
    case 220:
      return "Failed to store tracking data";
    default:
      logf(
          "Internal inconsistency in VNTWebServiceResponseMessage: Unhandled "
          "VNTWebServiceReponseMessageCode case (%lld)",
          static_cast<long long>(code));
      // The recursion ends after one step because -1 has its own case: 80 is logged, then
      // described as "Unknown error".
      return descriptionForCode(-1);
  }
}

std::shared_ptr<VNTWebServiceResponse> VNTWebServiceResponse::fromDictionary(json answer) {
  if (!answer.is_object()) return nullptr;
  const auto success = answer.find("success");
  auto result = answer.find("result");
  if (success == answer.end() || result == answer.end()) return nullptr;
  const auto message = answer.find("message");
  // Moving the result cannot disturb the message pointer, whatever the order of evaluation, as
  // they are different members of the answer.
  return std::shared_ptr<VNTWebServiceResponse>(new VNTWebServiceResponse(
      integerValue(*success) != 0,
      VNTWebServiceResponseMessage(message == answer.end() ? nullptr : &*message),
      std::move(*result)));
}

}  // namespace vantrel
