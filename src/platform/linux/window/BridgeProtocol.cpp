/*
 * Holds both ends of the talk between a web page and the native side: the script that runs in the
 * page, and the code that reads its messages and writes the answers. userScript fills names and
 * the token into the script, whose exec posts a JSON array; parseMessage checks that array against
 * the same token and turns it into a Message. A final result goes back as the reply that
 * answerReply builds, and answerScript instead builds a script that calls the page's answer
 * function. Both take the kind of answer from answerKind, and the page's script must read it the
 * same way.
 */
#include "platform/linux/window/BridgeProtocol.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/Ascii.h"
#include "platform/FileURL.h"
#include "platform/JsonText.h"
#include "platform/Utf8.h"

namespace vantrel::platform::bridge {

namespace {

using nlohmann::json;

// The page's script tests these values as plain literals (kind === 1, kind === 2), answerScript
// writes them as text and answerReply sends them as one character. They must change together and
// stay single digits.
constexpr int kAnswerNone = 0;
constexpr int kAnswerSuccess = 1;
constexpr int kAnswerFailure = 2;

// The dump is ASCII only, and its replace handler matters: the default one throws on invalid
// UTF-8.
std::string jsonLiteral(const json& value) {
  const std::string text = value.dump(-1, ' ', true, json::error_handler_t::replace);
  std::string safe;
  safe.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    safe += text[i];
    // "</" can only occur inside a JSON string, where "\/" stands for "/". So "</b>" becomes
    // "<\/b>" with the same value, but can no longer end a script element.
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') safe += '\\';
  }
  return safe;
}

// The bridge script, with @NAME@, @READY@, @TOKEN@, @HANDLER@ and @ANSWER@
// replaced by JSON string literals.
constexpr const char* kUserScript = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[@HANDLER@];
  if (!channel || window[@NAME@] !== undefined) return;
  var TOKEN = @TOKEN@;
  var READY = @READY@;
  var stringify = JSON.stringify;
  var charCodeOf = Function.prototype.call.bind(String.prototype.charCodeAt);
  var sliceOf = Function.prototype.call.bind(String.prototype.slice);
  var post = channel.postMessage.bind(channel);
  var thenOf = Function.prototype.call.bind(Promise.prototype.then);
  var addListener = EventTarget.prototype.addEventListener;
  var dispatch = EventTarget.prototype.dispatchEvent;

  // Ids are unique across documents, so that an answer meant for a page
  // that has gone can never reach a callback of its successor.
  var bytes = new Uint8Array(10);
  crypto.getRandomValues(bytes);
  var prefix = 'Vn';
  for (var i = 0; i < bytes.length; i++) prefix += String.fromCharCode(97 + bytes[i] % 26);
  var nextId = 1;
  var pending = Object.create(null);

  function later(task) { setTimeout(task, 0); }
  function report(error) { later(function () { throw error; }); }

  function exec(success, failure, service, action, args) {
    var callbackId = prefix + nextId++;
    var text;
    try {
      text = stringify([TOKEN, callbackId, service, action, args === undefined ? [] : args]);
    } catch (error) {
      if (typeof failure === 'function') {
        later(function () { failure('The arguments cannot be sent: ' + error); });
      }
      return;
    }
    if (typeof success !== 'function' && typeof failure !== 'function') {
      post(text);
      return;
    }
    pending[callbackId] = {success: success, failure: failure};
    // The final answer is this message's reply: it reaches this document
    // only. A message the shell did not take is replied to with undefined.
    thenOf(post(text), function (reply) { settle(callbackId, reply); }, ignore);
  }

  function ignore() {}

  // A reply is the kind of answer, or the kind's digit and the message.
  function settle(callbackId, reply) {
    if (typeof reply === 'number') {
      answer(callbackId, reply, null, false);
    } else if (typeof reply === 'string' && reply !== '') {
      answer(callbackId, charCodeOf(reply, 0) - 48, sliceOf(reply, 1), false);
    }
  }

  function answer(callbackId, kind, message, keepCallback) {
    var callbacks = pending[callbackId];
    if (!callbacks) return;
    if (!keepCallback) delete pending[callbackId];
    var callback = kind === 1 ? callbacks.success : kind === 2 ? callbacks.failure : null;
    if (typeof callback !== 'function') return;
    try {
      callback(message);
    } catch (error) {
      report(error);
    }
  }

  Object.defineProperty(window, @ANSWER@, {value: answer});
  window[@NAME@] = {exec: exec};

  var fired = false;
  function callLate(listener) {
    later(function () {
      var event = new Event(READY);
      try {
        if (typeof listener === 'function') listener.call(document, event);
        else if (listener && typeof listener.handleEvent === 'function') listener.handleEvent(event);
      } catch (error) {
        report(error);
      }
    });
  }
  Object.defineProperty(document, 'addEventListener', {
    configurable: true,
    writable: true,
    value: function (type, listener, options) {
      var result = addListener.call(this, type, listener, options);
      if (fired && this === document && String(type) === READY && listener) callLate(listener);
      return result;
    }
  });

  function fire() {
    if (fired) return;
    fired = true;
    dispatch.call(document, new Event(READY));
    post(stringify([TOKEN]));
  }
  if (document.readyState === 'loading') {
    addListener.call(document, 'DOMContentLoaded', fire, false);
  } else {
    fire();
  }
})();
)JS";

// The search resumes behind the inserted value, so a value that contains its own placeholder is
// not expanded again and the loop ends.
void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

// Builds a message that can still be answered: the callback id says whom to tell, and `failure` is
// the result to send.
Message malformed(std::string callbackId, std::string reason) {
  Message message;
  message.kind = Message::Kind::Malformed;
  message.command.callbackId = std::move(callbackId);
  // The reason is copied here and moved on the next line; in the other order the failure would get
  // a moved-from string.
  message.failure = {CommandStatus::JsonException, reason, false};
  message.reason = std::move(reason);
  return message;
}

// Every status other than Ok and NoResult counts as a failure. For kind 0 the page calls neither
// callback, but still forgets both unless the callback is kept.
int answerKind(const PluginResult& result) {
  return result.status == CommandStatus::Ok         ? kAnswerSuccess
         : result.status == CommandStatus::NoResult ? kAnswerNone
                                                    : kAnswerFailure;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    // A length of 0 is taken as an invalid sequence; it must end the loop, since adding it would
    // never move `i` forward.
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view text) {
  // The JSON writer does the repair: dumping the text swaps the invalid bytes, and parsing the
  // dump gives the plain string back.
  return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace))
      .get<std::string>();
}

// Leaves `kind` at its default, Ignored, and the callback id unset.
Message ignored(std::string reason) {
  Message message;
  message.reason = std::move(reason);
  return message;
}

}  // namespace

// Each value goes in as a literal with its own quotes, which is why the placeholders stand bare in
// the script: window[@NAME@] becomes window["cordova"]. Adding quotes around a placeholder would
// break the script.
std::string userScript(const ScriptOptions& options) {
  std::string script = kUserScript;
  replaceAll(script, "@HANDLER@", scriptStringLiteral(kMessageHandlerName));
  replaceAll(script, "@ANSWER@", scriptStringLiteral(kAnswerFunctionName));
  replaceAll(script, "@NAME@", scriptStringLiteral(options.bridgeObjectName));
  replaceAll(script, "@READY@", scriptStringLiteral(options.readyEventName));
  replaceAll(script, "@TOKEN@", scriptStringLiteral(options.token));
  return script;
}

std::string folderPattern(const std::string& folderURL) {
  std::string pattern;
  for (char c : folderURL) pattern += c == '*' ? std::string("%2A") : std::string(1, c);
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  return pattern + "*";
}

std::string scriptStringLiteral(std::string_view text) { return jsonLiteral(json(text)); }

// Needs at least one letter and then at least one digit, with nothing after the digits: "Vn7"
// passes, while "Vn", "7" and "V7n" do not. The ids of the page's script have twelve letters
// before the number, well within the limit.
bool isValidCallbackId(std::string_view id) {
  if (id.empty() || id.size() > kMaxCallbackIdLength || !ascii::isLetter(id.front())) return false;
  std::size_t i = 0;
  while (i < id.size() && ascii::isLetter(id[i])) ++i;
  if (i == id.size()) return false;
  for (; i < id.size(); ++i)
    if (!ascii::isDigit(id[i])) return false;
  return true;
}

// Compares whole path elements, not text, so "/data/www2/a.html" is not inside "/data/www"
// although the strings start alike. A URL that gives no absolute path is never inside.
bool isPageInsideFolder(std::string_view pageURL, std::string_view folderURL) {
  const auto page = pathFromFileURL(pageURL);
  const auto folder = pathFromFileURL(folderURL);
  if (!page || !folder || !page->is_absolute() || !folder->is_absolute()) return false;
  // Normalising works on the text of the path alone: dot segments are resolved without looking at
  // the disk.
  const auto normalPage = page->lexically_normal();
  const auto normalFolder = folder->lexically_normal();
  auto pageIt = normalPage.begin();
  for (auto folderIt = normalFolder.begin(); folderIt != normalFolder.end(); ++folderIt) {
    if (folderIt->empty()) continue;  // the trailing slash of a folder
    if (pageIt == normalPage.end() || *pageIt != *folderIt) return false;
    ++pageIt;
  }
  // A file must remain, and nothing may climb back out.
  bool named = false;
  for (; pageIt != normalPage.end(); ++pageIt) {
    if (*pageIt == ".." || *pageIt == ".") return false;
    if (!pageIt->empty()) named = true;
  }
  // False when the page is the folder itself: "/data/www/" leaves only an empty element after the
  // folder's own, and that names no file.
  return named;
}

// The order of the checks decides who gets an answer. Until both the token and the callback id
// hold, a message is ignored, as there is no callback to address; from then on each fault becomes
// a Malformed message for that id.
Message parseMessage(std::string_view text, std::string_view token) {
  // Without this check, a message whose first field is "" would match an empty token.
  if (token.empty()) return ignored("the web view has no bridge token");
  std::string why;
  const auto parsed = parseJsonText(text, &why);
  if (!parsed) return ignored(why);
  if (!parsed->is_array() || parsed->empty()) return ignored("not a JSON array");
  const json& fields = *parsed;
  const json& sentToken = fields[0];
  // The type is tested first because get_ref throws when the field is not a string. The same holds
  // for the id, service and action below.
  if (!sentToken.is_string() || sentToken.get_ref<const std::string&>() != token)
    return ignored("not from the bridge script");

  if (fields.size() == 1) {
    Message result;
    result.kind = Message::Kind::Ready;
    return result;
  }

  const json& id = fields[1];
  if (!id.is_string() || !isValidCallbackId(id.get_ref<const std::string&>()))
    return ignored("no valid callback id");
  // Refers into `parsed`, which lives until the function returns; the id is copied when it goes
  // into a message.
  const std::string& callbackId = id.get_ref<const std::string&>();
  if (fields.size() != 5) return malformed(callbackId, "A call must have five fields.");
  const json& service = fields[2];
  if (!service.is_string()) return malformed(callbackId, "The service must be a string.");
  const json& action = fields[3];
  if (!action.is_string()) return malformed(callbackId, "The action must be a string.");
  const json& args = fields[4];
  // exec sends [] when the arguments are undefined, but passes null or an object on as it is, and
  // such a call ends here.
  if (!args.is_array()) return malformed(callbackId, "The arguments must be an array.");

  Message result;
  result.kind = Message::Kind::Call;
  result.command.callbackId = callbackId;
  result.command.className = service.get_ref<const std::string&>();
  result.command.methodName = action.get_ref<const std::string&>();
  result.command.arguments = args;
  return result;
}

std::string answerScript(const std::string& folderURL, const std::string& callbackId,
                         const PluginResult& result) {
  const int kind = answerKind(result);
  // The page may have replaced any built-in function, so the check reads
  // only the unforgeable location and compares with operators: the URL
  // starts with the folder exactly when it sorts between the folder and the
  // folder followed by U+FFFF (URLs are ASCII). One short expression: the
  // script is compiled afresh for every answer.
  thread_local std::string lastFolder;
  // Holds the script up to the opening parenthesis of the call. It depends on the folder alone, so
  // it is rebuilt only when the folder changes, and each thread keeps its own copy.
  thread_local std::string guard;
  if (guard.empty() || folderURL != lastFolder) {
    const std::string answer = kAnswerFunctionName;
    lastFolder = folderURL;
    guard = "location.href>=" + scriptStringLiteral(folderURL) + "&&location.href<" +
            scriptStringLiteral(folderURL + "\uffff") + "&&typeof " + answer + "==='function'&&" +
            answer + "(";
  }
  std::string script = guard;
  // The four arguments follow. Id "Vnab7" with a success, the message "ok" and no kept callback
  // ends the script in ("Vnab7",1,"ok",false);
  script += scriptStringLiteral(callbackId);
  script += kind == kAnswerSuccess ? ",1," : kind == kAnswerFailure ? ",2," : ",0,";
  script += result.message ? scriptStringLiteral(*result.message) : std::string("null");
  script += result.keepCallback ? ",true);" : ",false);";
  return script;
}

// The keep-callback flag is not carried: the page's settle treats each reply as final and drops
// the callbacks.
Reply answerReply(const PluginResult& result) {
  Reply reply;
  reply.kind = answerKind(result);
  if (result.message) {
    const std::string& message = *result.message;
    // The page reads the kind as the first character code minus 48, so a success with "ok" travels
    // as "1ok". An empty message still gives "1", which the page passes on as "", whereas a reply
    // without text gives its callback null.
    reply.text.emplace(1, static_cast<char>('0' + reply.kind));
    // Only invalid text takes the detour through a JSON dump and parse.
    if (isValidUtf8(message)) {
      *reply.text += message;
    } else {
      *reply.text += repairedUtf8(message);
    }
  }
  return reply;
}

std::string makeToken() {
  std::random_device source;  // the kernel's random source on Linux
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    // Each word gives eight digits, highest four bits first, so four words make 32. Leading zeros
    // are kept: 0x2a is written as "0000002a".
    const unsigned int word = source();
    for (int shift = 28; shift >= 0; shift -= 4) token += kHex[(word >> shift) & 0xf];
  }
  return token;
}

}  // namespace vantrel::platform::bridge
