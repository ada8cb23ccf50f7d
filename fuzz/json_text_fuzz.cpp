// The JSON texts the shell reads from outside: a headless host line, a stored
// preference value, a stored file. Build as for keyed_archive_fuzz, then:
//   build-fuzz/json_text_fuzz -jobs=1 -max_total_time=300
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/JsonText.h"
#include "platform/LogRedaction.h"

// Whatever the bytes, reading ends with a value or a reason, and a value
// that was read can be copied, compared, printed, redacted and read again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto value = vantrel::platform::parseJsonText(text, &why);
  if (!value) {
    if (why.empty()) {
      std::fprintf(stderr, "refused without a reason\n");
      std::abort();
    }
    return 0;
  }
  const json copy = *value;
  const std::string printed = copy.dump(-1, ' ', false, json::error_handler_t::replace);
  const auto again = vantrel::platform::parseJsonText(printed);
  if (!again || !(*again == *value)) {
    std::fprintf(stderr, "a value changed through printing and reading\n");
    std::abort();
  }
  (void)vantrel::redactedForLog(*value).dump(-1, ' ', false, json::error_handler_t::replace);
  (void)vantrel::redactedMessage(std::string(text));
  return 0;
}
