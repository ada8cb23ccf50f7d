// Answers of the web service, read as a request reads them before handing
// them over: parsed, checked to be an object, each member redacted and
// printed for the log. Build as for keyed_archive_fuzz, then:
//   build-fuzz/web_service_answer_fuzz -jobs=1 -max_total_time=300
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/JsonText.h"
#include "platform/LogRedaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto answer = vantrel::platform::parseJsonText(text);
  if (!answer || !answer->is_object()) return 0;
  for (const auto& [key, value] : answer->items()) {
    const json shown = vantrel::redactedForLog(json{{key, value}})[key];
    (void)shown.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  const auto result = answer->find("result");
  if (result != answer->end() && result->is_object())
    for (const auto& [key, value] : result->items()) (void)value.type_name();
  return 0;
}
