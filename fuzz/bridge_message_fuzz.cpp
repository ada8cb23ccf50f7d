// Messages the web view posts to the bridge. Build as for keyed_archive_fuzz,
// then:
//   build-fuzz/bridge_message_fuzz -jobs=1 -max_total_time=300
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/window/BridgeProtocol.h"

namespace {

using namespace vantrel::platform::bridge;

constexpr const char* kToken = "token";

// Whatever the page sends, reading it ends with a message of some kind; a
// call carries an id the bridge script could have made, and its arguments
// can be printed as the answer path does.
void read(std::string_view text) {
  const Message message = parseMessage(text, kToken);
  switch (message.kind) {
    case Message::Kind::Call:
      if (!isValidCallbackId(message.command.callbackId) || !message.command.arguments.is_array())
        __builtin_trap();
      (void)message.command.arguments.dump(-1, ' ', false,
                                           nlohmann::json::error_handler_t::replace);
      break;
    case Message::Kind::Malformed:
      if (!isValidCallbackId(message.command.callbackId)) __builtin_trap();
      break;
    case Message::Kind::Ready:
    case Message::Kind::Ignored:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read(text);
  // The same input in the bridge's array form, as the fields after the
  // token and as a call's arguments, so that the checks behind the token
  // are reached too, down to a call handed on.
  const std::string afterToken = std::string("[\"") + kToken + "\",";
  for (const std::string& prefix : {afterToken, afterToken + R"("Vn1","Service","action",)"}) {
    read(prefix + std::string(text) + "]");
  }
  return 0;
}
