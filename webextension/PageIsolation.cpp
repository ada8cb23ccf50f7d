// Loaded into every web content process of the window host's web view.
//
// Pages may read files of the data directory (the web application fetches
// its own JSON) and nothing else on the machine: every request for a file
// URL whose resolved path lies outside the data directory is cancelled,
// links that lead out included.
//
// Pages of editions are content from the network: their http and https
// requests (documents, images, scripts, fetch, XMLHttpRequest) reach only
// the origins the shell allows them, the chosen server's and those the
// package lists; others are cancelled before they leave. Which pages are
// editions' is decided by the rule the shell uses for the bridge
// (editions/EditionFolders.h), from the page's address (a document being
// left sends no requests while the next one loads, and history.pushState
// cannot move a file page to another file, so the address is the
// document's); a navigation away from an edition's page is its request.
//
// The settings come as the initialisation data (see
// platform/linux/window/PageIsolationSettings.h), the origins again as a message
// whenever they change; without a usable data directory, every file
// request is refused.

#include <sys/stat.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "editions/EditionFolders.h"
#include "platform/FileURL.h"
#include "platform/WebOrigin.h"
#include "platform/linux/window/PageIsolationSettings.h"

namespace {

using vantrel::PageKind;

// The path with every link resolved, or nothing when it does not exist.
std::optional<std::string> resolvedPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string copy(resolved);
  std::free(resolved);
  return copy;
}

// What every page of the process shares; the origins change while pages live.
struct Settings {
  // The resolved data directory; empty when there is none to allow.
  std::string root;
  // The data directory and the folder of the app's own files, as page
  // addresses name them.
  std::filesystem::path dataDirectory;
  std::filesystem::path coreFiles;
  std::set<std::string> origins;

  bool allowsFile(const std::string& path) const {
    if (root.empty()) return false;
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
  }

  PageKind kindOf(const char* uri) const {
    if (uri == nullptr) return PageKind::Outside;
    return vantrel::pageKindOf(uri, dataDirectory, [this](const std::filesystem::path& relative) {
      struct stat info {};
      return !coreFiles.empty() && ::stat((coreFiles / relative).c_str(), &info) == 0 &&
             S_ISREG(info.st_mode);
    });
  }
};

// One page's state, for as long as the page lives.
struct Isolation {
  std::shared_ptr<Settings> settings;
  // The top document the page is navigating to, allowed once: the page
  // address changes before its own request is sent, and a page outside
  // the data directory may still be shown, just not read by another.
  std::string pendingDocument;
  // The page's address and the one it had before, each with its kind:
  // requests come in bulk. A navigation's own request is sent once the
  // address names where it goes; the page it leaves is the one asking.
  std::string address;
  PageKind kind = PageKind::Outside;
  PageKind leftKind = PageKind::Outside;
  // One log line per document: a page may send refused requests in bulk.
  bool refusalLogged = false;

  void follow(const char* uri) {
    const std::string now = uri ? uri : "";
    if (now == address) return;
    address = now;
    leftKind = kind;
    kind = settings->kindOf(uri);
  }

  bool limits(WebKitWebPage* page, const char* requestURI) {
    follow(webkit_web_page_get_uri(page));
    if (kind == PageKind::Edition) return true;
    return leftKind == PageKind::Edition && address == requestURI;
  }

  void logRefusal(const char* format, const std::string& what) {
    if (!refusalLogged) g_message(format, what.c_str());
    refusalLogged = true;
  }
};

// The scheme of `uri` in lower case, or "" when it has none.
std::string schemeOf(const char* uri) {
  const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
  return scheme ? scheme : "";
}

gboolean onSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*,
                       gpointer data) {
  auto& isolation = *static_cast<Isolation*>(data);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string scheme = schemeOf(uri);
  if (scheme == "http" || scheme == "https") {
    if (!isolation.limits(page, uri)) return FALSE;
    const auto origin = vantrel::platform::webOrigin(uri);
    if (origin && isolation.settings->origins.count(*origin) > 0) return FALSE;
    isolation.logRefusal(
        "Refused an edition page's request to %s: edition pages reach only the chosen server "
        "and the origins the package lists (later refusals for this page are not logged).",
        origin.value_or("an address without a usable origin"));
    return TRUE;  // cancels the request
  }
  if (scheme != "file") return FALSE;
  const auto path = vantrel::pathFromFileURL(uri);
  const auto resolved = path ? resolvedPath(path->string()) : std::nullopt;
  if (resolved && isolation.settings->allowsFile(*resolved)) return FALSE;
  if (resolved && !isolation.pendingDocument.empty() && *resolved == isolation.pendingDocument) {
    isolation.pendingDocument.clear();
    return FALSE;
  }
  isolation.logRefusal(
      "Refused a page's request for %s: it is outside the data directory (later refusals for "
      "this page are not logged).",
      uri);
  return TRUE;
}

void onPageAddressChanged(WebKitWebPage* page, GParamSpec*, gpointer data) {
  auto& isolation = *static_cast<Isolation*>(data);
  isolation.pendingDocument.clear();
  isolation.refusalLogged = false;
  const char* uri = webkit_web_page_get_uri(page);
  isolation.follow(uri);
  if (schemeOf(uri) != "file") return;
  const auto path = vantrel::pathFromFileURL(uri);
  if (const auto resolved = path ? resolvedPath(path->string()) : std::nullopt)
    isolation.pendingDocument = *resolved;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer data) {
  auto* isolation = new Isolation;
  isolation->settings = *static_cast<const std::shared_ptr<Settings>*>(data);
  g_object_set_data_full(G_OBJECT(page), "vantrel-isolation", isolation,
                         [](gpointer state) { delete static_cast<Isolation*>(state); });
  g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), isolation);
  g_signal_connect(page, "notify::uri", G_CALLBACK(onPageAddressChanged), isolation);
}

std::set<std::string> originsOf(GVariant* list) {
  std::set<std::string> origins;
  GVariantIter iter;
  const gchar* origin = nullptr;
  g_variant_iter_init(&iter, list);
  while (g_variant_iter_next(&iter, "&s", &origin)) origins.insert(origin);
  return origins;
}

gboolean onMessage(WebKitWebExtension*, WebKitUserMessage* message, gpointer data) {
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr || std::string(name) != vantrel::pageisolation::kOriginsMessage) return FALSE;
  GVariant* list = webkit_user_message_get_parameters(message);
  if (list == nullptr || !g_variant_is_of_type(list, G_VARIANT_TYPE_STRING_ARRAY)) return FALSE;
  (*static_cast<const std::shared_ptr<Settings>*>(data))->origins = originsOf(list);
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* userData) {
  auto settings = std::make_shared<Settings>();
  GVariant* value = const_cast<GVariant*>(userData);
  if (value != nullptr &&
      g_variant_is_of_type(value, G_VARIANT_TYPE(vantrel::pageisolation::kSettingsType))) {
    const gchar* dataDirectory = nullptr;
    const gchar* coreFiles = nullptr;
    GVariant* origins = nullptr;
    g_variant_get(value, "(&s&s@as)", &dataDirectory, &coreFiles, &origins);
    // Relative folders would be read against this process's directory.
    const std::filesystem::path data(dataDirectory);
    if (data.is_absolute()) {
      settings->root = resolvedPath(data.string()).value_or("");
      settings->dataDirectory = data;
    }
    if (std::filesystem::path(coreFiles).is_absolute()) settings->coreFiles = coreFiles;
    settings->origins = originsOf(origins);
    g_variant_unref(origins);
  }
  if (settings->root.empty()) g_message("No data directory to allow; pages can read no files.");
  // Both closures own a reference; the settings go with the extension.
  const auto keep = [](const std::shared_ptr<Settings>& held) {
    return static_cast<gpointer>(new std::shared_ptr<Settings>(held));
  };
  const auto release = [](gpointer held, GClosure*) {
    delete static_cast<std::shared_ptr<Settings>*>(held);
  };
  g_signal_connect_data(extension, "page-created", G_CALLBACK(onPageCreated), keep(settings),
                        release, static_cast<GConnectFlags>(0));
  g_signal_connect_data(extension, "user-message-received", G_CALLBACK(onMessage), keep(settings),
                        release, static_cast<GConnectFlags>(0));
}
