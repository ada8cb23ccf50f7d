// Messages the web view posts to the bridge. Build as for keyed_archive_fuzz,
// then:
//   build-fuzz/bridge_message_fuzz -jobs=1 -max_total_time=300
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/BridgeProtocol.h"

// Whatever the page sends, reading it ends with a message of some kind; a
// call's arguments can be printed as the answer path does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::platform::bridge;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Message message = parseMessage(text, "token");
  if (message.kind == Message::Kind::Call)
    (void)message.command.arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // With the token in place, the fields after it are reached too.
  if (size > 2 && text.front() == '{') {
    std::string withToken = R"({"token":"token",)";
    withToken.append(text.substr(1));
    (void)parseMessage(withToken, "token");
  }
  return 0;
}
