#pragma once

#include <string>

namespace vantrel::platform::pagelog {

// What pages tell the log: uncaught errors and unhandled rejections always,
// console messages in developer mode. A user script injected into every
// top-level page at its start posts one object per event on the handler
// kMessageHandlerName: {"kind": "error" | "console", "level": "log" |
// "info" | "warn" | "error" | "debug", "text", "file", "line", "column"}.

inline constexpr const char* kMessageHandlerName = "vantrelPageLog";
// A page that logs without end (a loop, say) is cut off after this many
// lines per document.
inline constexpr int kMaxLinesPerDocument = 500;
// A message longer than this is cut: the log takes lines, not documents.
inline constexpr std::size_t kMaxTextBytes = 2000;

// The page's script; with `console` it reports console messages too.
std::string userScript(bool console);

// The log line for one message (the JSON text the handler received), or
// an empty string when it is not one the script sends. The file is written
// as a path when it is a file URL, as the page named it otherwise.
std::string logLine(const std::string& json);

}  // namespace vantrel::platform::pagelog
