/*
 * Brings a page's errors and, if asked, its console calls into the native log. The script from
 * userScript posts an object with kind, level, text, file, line and column; logLine reads such an
 * object as JSON text and makes one log line of it. What it does not accept gives an empty string.
 * Field names, kinds and levels are spelled out on both sides and must stay the same.
 */
#include "platform/linux/window/PageLog.h"

#include <nlohmann/json.hpp>

#include "platform/FileURL.h"
#include "platform/JsonText.h"

namespace vantrel::platform::pagelog {

// The flag is written into the script as "if (!true) return;" or "if (!false) return;". With false
// the script stops there, after its two error listeners are in place but before it wraps the
// console. The wrappers skip one stack frame, their own, and still call the original method.
std::string userScript(bool console) {
  // The first frame of a stack that is not this script's own: JavaScriptCore
  // writes each frame as "name@url:line:column".
  return std::string(R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.)JS") +
         kMessageHandlerName + R"JS(;
  if (!handler) return;
  var post = function (entry) { try { handler.postMessage(entry); } catch (ignored) {} };
  var frame = function (stack, skip) {
    var lines = String(stack || '').split('\n');
    var match = /([^@\s]*):(\d+):(\d+)$/.exec(lines[skip] || '');
    return match ? { file: match[1], line: Number(match[2]), column: Number(match[3]) }
                 : { file: '', line: 0, column: 0 };
  };
  var describe = function (value) {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return value.name + ': ' + value.message;
    try { var text = JSON.stringify(value); return text === undefined ? String(value) : text; }
    catch (ignored) { return String(value); }
  };
  window.addEventListener('error', function (event) {
    post({ kind: 'error', level: 'error', text: String(event.message),
           file: String(event.filename || ''), line: event.lineno | 0, column: event.colno | 0 });
  });
  window.addEventListener('unhandledrejection', function (event) {
    var reason = event.reason;
    var where = frame(reason && reason.stack, 0);
    post({ kind: 'error', level: 'error', text: 'Unhandled rejection: ' + describe(reason),
           file: where.file, line: where.line, column: where.column });
  });
  if (!)JS" +
         (console ? "true" : "false") +
         R"JS() return;
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      var where = frame(new Error().stack, 1);
      post({ kind: 'console', level: level,
             text: Array.prototype.map.call(arguments, describe).join(' '),
             file: where.file, line: where.line, column: where.column });
      return original.apply(console, arguments);
    };
  });
})();
)JS";
}

std::string logLine(const std::string& text) {
  const auto parsed = parseJsonText(text, nullptr, 4);
  if (!parsed || !parsed->is_object()) return {};
  // A field that is missing or has another type reads as empty, and as 0 in the number reader
  // below; calling get without the check could throw.
  const auto string = [&](const char* key) {
    const auto found = parsed->find(key);
    return found != parsed->end() && found->is_string() ? found->get<std::string>() : "";
  };
  const auto number = [&](const char* key) -> long long {
    const auto found = parsed->find(key);
    return found != parsed->end() && found->is_number_integer() ? found->get<long long>() : 0;
  };
  const std::string kind = string("kind");
  const std::string level = string("level");
  // The level is checked only for console entries, since an error's label does not use it.
  if (kind != "error" && kind != "console") return {};
  if (kind == "console" && level != "log" && level != "info" && level != "warn" &&
      level != "error" && level != "debug")
    return {};
  std::string file = string("file");
  // A file URL is shown as a plain path; any other text stays as the page sent it.
  if (const auto path = pathFromFileURL(file)) file = path->string();
  std::string message = string("text");
  if (message.size() > kMaxTextBytes) {
    // The cut counts bytes, so it can split a character. If it leaves E2 82 of the three bytes E2
    // 82 AC, the loop drops 82 and the test after it drops E2. A complete multi-byte character
    // right at the cut goes as well.
    message.resize(kMaxTextBytes);
    // Never end on part of a UTF-8 sequence.
    while (!message.empty() && (static_cast<unsigned char>(message.back()) & 0xC0) == 0x80)
      message.pop_back();
    if (!message.empty() && (static_cast<unsigned char>(message.back()) & 0xC0) == 0xC0)
      message.pop_back();
    message += "…";
  }
  // Whatever the page says stays on one line.
  for (auto& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  std::string where = file.empty() ? "(unknown)" : file;
  // The script sends 0 for a position it does not know, and that is left out.
  if (number("line") > 0) where += ":" + std::to_string(number("line"));
  if (number("column") > 0) where += ":" + std::to_string(number("column"));
  const std::string label = kind == "error" ? "Page error" : "Page console." + level;
  return label + ": " + where + ": " + message;
}

}  // namespace vantrel::platform::pagelog
