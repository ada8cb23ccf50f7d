// Loaded into every web content process of the window host's web view.
// Pages may read files of the data directory (the web application fetches
// its own JSON) and nothing else on the machine: every request for a file
// URL whose resolved path lies outside the data directory is cancelled,
// links that lead out included. The data directory comes as the
// initialisation data; without a usable one, every file request is
// refused.

#include <webkit2/webkit-web-extension.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/FileURL.h"

namespace {

// The path with every link resolved, or nothing when it does not exist.
std::optional<std::string> resolvedPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string copy(resolved);
  std::free(resolved);
  return copy;
}

struct Isolation {
  // The resolved data directory; empty when there is none to allow.
  std::string root;
  // The top document the page is navigating to, allowed once: the page
  // address changes before its own request is sent, and a page outside
  // the data directory may still be shown, just not read by another.
  std::string pendingDocument;
  // One log line per document: a page may send refused requests in bulk.
  bool refusalLogged = false;

  bool allows(const std::string& path) const {
    if (root.empty()) return false;
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
  }
};

bool isFileURL(const char* uri) {
  const char* scheme = g_uri_peek_scheme(uri);  // lower case
  return scheme != nullptr && std::string(scheme) == "file";
}

gboolean onSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*,
                       gpointer data) {
  auto& isolation = *static_cast<Isolation*>(data);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr || !isFileURL(uri)) return FALSE;
  const auto path = vantrel::pathFromFileURL(uri);
  const auto resolved = path ? resolvedPath(path->string()) : std::nullopt;
  if (resolved && isolation.allows(*resolved)) return FALSE;
  if (resolved && !isolation.pendingDocument.empty() && *resolved == isolation.pendingDocument) {
    isolation.pendingDocument.clear();
    return FALSE;
  }
  if (!isolation.refusalLogged)
    g_message(
        "Refused a page's request for %s: it is outside the data directory (later "
        "refusals for this page are not logged).",
        uri);
  isolation.refusalLogged = true;
  return TRUE;  // cancels the request
}

void onPageAddressChanged(WebKitWebPage* page, GParamSpec*, gpointer data) {
  auto& isolation = *static_cast<Isolation*>(data);
  isolation.pendingDocument.clear();
  isolation.refusalLogged = false;
  const char* uri = webkit_web_page_get_uri(page);
  if (uri == nullptr || !isFileURL(uri)) return;
  const auto path = vantrel::pathFromFileURL(uri);
  if (const auto resolved = path ? resolvedPath(path->string()) : std::nullopt)
    isolation.pendingDocument = *resolved;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer data) {
  // Each page keeps its own state for as long as it lives.
  auto* isolation = new Isolation(*static_cast<const Isolation*>(data));
  g_object_set_data_full(G_OBJECT(page), "vantrel-isolation", isolation,
                         [](gpointer state) { delete static_cast<Isolation*>(state); });
  g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), isolation);
  g_signal_connect(page, "notify::uri", G_CALLBACK(onPageAddressChanged), isolation);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* userData) {
  auto* prototype = new Isolation;
  GVariant* value = const_cast<GVariant*>(userData);
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    const std::string root = g_variant_get_string(value, nullptr);
    if (!root.empty()) prototype->root = resolvedPath(root).value_or("");
  }
  if (prototype->root.empty()) g_message("No data directory to allow; pages can read no files.");
  g_signal_connect_data(
      extension, "page-created", G_CALLBACK(onPageCreated), prototype,
      [](gpointer state, GClosure*) { delete static_cast<Isolation*>(state); },
      static_cast<GConnectFlags>(0));
}
