#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Container.h"

namespace vantrel::platform::bridge {

// The page side of the web view's bridge and the messages it exchanges
// with the native side. No toolkit types here, so that every rule can be
// checked without a web view.
//
// Page to native: one script message (a string holding a JSON array) on
// the handler named kMessageHandlerName:
//   [T, "Vn<letters><digits>", service, action, [args...]]   a call
//   [T]   once the ready event has been dispatched
// T is a secret made per web view and known only to the bridge script. An
// array keeps the message short: it is sent and read on every call.
//
// The handler is registered with WebKit's reply channel: postMessage returns
// a promise that the native side fulfils with the call's final answer
// (answerReply), so the answer reaches the very document that made the
// call and no other. An answer that keeps the callback is a script calling
// the bridge's answer function with the callback id, the kind of answer
// (success, failure or none), the message (a string or null) and the
// keep-callback flag (answerScript).
//
// A reply reaches the page's callbacks at the page's next microtask
// checkpoint, which comes at the end of the next script the native side
// evaluates: a script evaluated after a reply must therefore be preceded
// by kCheckpointScript, or it would run before the answer it follows.

inline constexpr const char* kMessageHandlerName = "vantrelBridge";
inline constexpr const char* kAnswerFunctionName = "__vantrelBridgeAnswer";
inline constexpr std::size_t kMaxCallbackIdLength = 64;
inline constexpr const char* kCheckpointScript = "void 0";

struct ScriptOptions {
  std::string bridgeObjectName = "cordova";
  std::string readyEventName = "deviceready";
  std::string token;
};

// The script injected at document start into the top frame of pages of the
// data directory: defines the bridge object with exec(), the answer
// function, and fires the ready event on the document at DOMContentLoaded.
// The ready event is sticky: a listener added after it fired is called
// once, on a later turn, as the web application and the shell's own
// injected scripts expect.
std::string userScript(const ScriptOptions& options);

// The URL pattern (WebKit user-content syntax) that limits the bridge script
// to pages under `folderURL`. A '*' of the folder is escaped, so that the
// pattern never matches more than the folder.
std::string folderPattern(const std::string& folderURL);

// `text` as a JSON string literal that is also safe inside any script:
// non-ASCII is escaped (U+2028 and U+2029 end lines for a script parser),
// "</" is written "<\/", invalid UTF-8 becomes U+FFFD.
std::string scriptStringLiteral(std::string_view text);

// Callback ids are made only by the bridge script: letters then digits, at
// most kMaxCallbackIdLength characters.
bool isValidCallbackId(std::string_view id);

// True when `pageURL` is a file URL of a file inside the folder whose file
// URL is `folderURL`, after decoding escapes and resolving dot segments.
bool isPageInsideFolder(std::string_view pageURL, std::string_view folderURL);

struct Message {
  enum class Kind {
    Ignored,    // not from the bridge script, or unusable: no answer is possible
    Ready,      // the page's ready event fired
    Call,       // a well-formed call, in `command`
    Malformed,  // a call with a usable callback id but wrong fields: answer `failure`
  };
  Kind kind = Kind::Ignored;
  std::string reason;  // why Ignored or Malformed
  InvokedCommand command;
  PluginResult failure;
};

// Reads one script message; `token` is the web view's secret.
Message parseMessage(std::string_view text, std::string_view token);

// The script that hands `result` for `callbackId` to the page, but only when
// the page evaluating it is still one under `folderURL`.
std::string answerScript(const std::string& folderURL, const std::string& callbackId,
                         const PluginResult& result);

// The final answer `result` as its reply: the kind of answer (0 none, 1
// success, 2 failure) as a number when there is no message, otherwise a
// string of the kind's digit followed by the message as valid UTF-8
// (invalid sequences become U+FFFD).
struct Reply {
  int kind = 0;
  std::optional<std::string> text;
};
Reply answerReply(const PluginResult& result);

// A fresh secret: 32 hex digits from the system's random source.
std::string makeToken();

}  // namespace vantrel::platform::bridge
