#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/Export.h"

namespace vantrel {

// The "message" part of a web service answer: the outcome code and the
// server's own text (kept, never shown).
class VANTREL_EXPORT VNTWebServiceResponseMessage {
 public:
  // From the "message" object (absent or not an object: code 0, no text).
  explicit VNTWebServiceResponseMessage(const nlohmann::json* message);

  std::int64_t code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }

  // The fixed description of the code; a code the table lacks is reported as
  // an inconsistency and described as code -1 is.
  std::string codeDescription() const;
  static std::string descriptionForCode(std::int64_t code);

 private:
  std::int64_t code_ = 0;
  std::optional<std::string> message_;
};

// One parsed answer of the web service: "success", "message", "result".
class VANTREL_EXPORT VNTWebServiceResponse {
 public:
  // The response of a parsed answer, or null when "success" or "result" is
  // missing (or the answer is not an object).
  static std::shared_ptr<VNTWebServiceResponse> fromDictionary(nlohmann::json answer);

  bool success() const { return success_; }
  const VNTWebServiceResponseMessage& message() const { return message_; }
  const nlohmann::json& resultDictionary() const { return result_; }

 private:
  VNTWebServiceResponse(bool success, VNTWebServiceResponseMessage message, nlohmann::json result)
      : success_(success), message_(std::move(message)), result_(std::move(result)) {}

  bool success_;
  VNTWebServiceResponseMessage message_;
  nlohmann::json result_;
};

}  // namespace vantrel
