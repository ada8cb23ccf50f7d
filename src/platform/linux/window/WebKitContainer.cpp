#include "platform/linux/window/WebKitContainer.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/FileURL.h"
#include "platform/JsonText.h"
#include "platform/Log.h"
#include "platform/linux/base/LoadableModule.h"
#include "platform/linux/window/BridgeProtocol.h"
#include "platform/linux/window/BuildTreeModule.h"
#include "platform/linux/window/PageIsolationSettings.h"

namespace vantrel::platform {

namespace {

// How long the page must stay without bridge traffic or queued work before
// a screenshot counts it as settled: long enough for the page to render
// the answers it just got.
constexpr std::chrono::milliseconds kQuietPeriod{300};
constexpr std::chrono::seconds kSnapshotTimeout{30};
// The page-isolation module's folder among the shell's modules, and its
// file (CMakeLists.txt names both).
constexpr const char* kPageIsolationFolder = "webextension";
constexpr const char* kPageIsolationModule = "libvantrel-page-isolation.so";

std::string takeString(gchar* text) {
  if (text == nullptr) return {};
  std::string copy(text);
  g_free(text);
  return copy;
}

// The folder of the module that keeps pages from reading files outside the
// data directory: webextension/ among the shell's modules, or where the
// build put it. Every module in that folder is loaded into the web content
// process.
std::optional<std::filesystem::path> pageIsolationFolder() {
  std::error_code ignored;
  const auto folder = shellModulePath(kPageIsolationFolder);
  if (std::filesystem::is_regular_file(folder / kPageIsolationModule, ignored)) return folder;
  const auto built = buildTreePageIsolationModule();
  if (built && std::filesystem::is_regular_file(*built, ignored)) return built->parent_path();
  return std::nullopt;
}

// The reply of one bridge call, kept until its final answer. Fulfilling it
// (or letting it go, which fulfils it with undefined) settles the promise
// of the page's postMessage, in the document that made the call only.
class KeptReply {
 public:
  KeptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  KeptReply(KeptReply&& other) noexcept
      : reply_(std::exchange(other.reply_, nullptr)),
        context_(std::exchange(other.context_, nullptr)) {}
  KeptReply& operator=(KeptReply&& other) noexcept {
    std::swap(reply_, other.reply_);
    std::swap(context_, other.context_);
    return *this;
  }
  KeptReply(const KeptReply&) = delete;
  KeptReply& operator=(const KeptReply&) = delete;
  ~KeptReply() {
    if (reply_) webkit_script_message_reply_unref(reply_);
    if (context_) g_object_unref(context_);
  }

  // Fulfils the page's promise with `answer`, once.
  void send(const bridge::Reply& answer) {
    if (!reply_) return;
    JSCValue* value = nullptr;
    if (answer.text) {
      GBytes* bytes = g_bytes_new_static(answer.text->data(), answer.text->size());
      value = jsc_value_new_string_from_bytes(context_, bytes);
      g_bytes_unref(bytes);
    } else {
      value = jsc_value_new_number(context_, answer.kind);
    }
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

bool developerExtrasFromEnvironment() {
  const char* value = std::getenv("VANTREL_WEB_INSPECTOR");
  return value != nullptr && std::string(value) == "1";
}

}  // namespace

struct WebKitApplication::Impl : std::enable_shared_from_this<Impl> {
  Impl(LinuxPlatform& platform, WebKitApplicationOptions options)
      : platform(platform), options(std::move(options)) {}
  ~Impl() { shutdown(); }

  class PageView;
  class Delegate;

  bool present(const std::shared_ptr<ViewController>& controller);
  WebKitUserContentManager* userContentManager();
  void shutdown();
  void connect(gpointer instance, const char* signal, GCallback callback, gpointer data,
               GClosureNotify destroy = nullptr);

  void onLoadChanged(WebKitLoadEvent event);
  void setEditionPageOrigins(const std::vector<std::string>& origins);
  GVariant* pageIsolationSettings() const;
  void onBridgeMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void onWindowDestroyed();
  void ignore(const std::string& reason);
  void answer(const PluginResult& result, const std::string& callbackId);
  void evaluate(const std::string& script);
  void checkpointAfterReplies();
  void updateDeviceGeometry();
  bool waitUntilSettled();

  LinuxPlatform& platform;
  WebKitApplicationOptions options;
  std::shared_ptr<ViewController> controller;
  std::shared_ptr<PageView> pageView;
  std::shared_ptr<Delegate> delegate;
  std::string folderURL;
  std::string token = bridge::makeToken();
  bool bridgeAvailable = false;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* contentManager = nullptr;
  WebKitWebContext* webContext = nullptr;
  std::vector<std::pair<gpointer, gulong>> handlers;
  std::vector<std::string> extraHandlerNames;

  // Callback ids handed to the controller for the current document and not
  // yet finally answered, each with the reply its final answer goes in.
  std::unordered_map<std::string, KeptReply> issued;
  // A reply went out since the last evaluated script: the next script must
  // let the page take it first.
  bool replySinceLastScript = false;
  // The last page address found inside the folder; checking it once per
  // page keeps the per-call cost down.
  std::string trustedURI;
  // The address of the document the view last committed: the one whose
  // scripts send the messages that arrive now. The view's own address
  // already names the next document while a load is under way, so it
  // cannot say who sent a call.
  std::string committedURI;
  // What the web content processes are told (see webextension/): the data
  // directory, the folder of the app's own files, and the origins edition
  // pages may request.
  std::string dataDirectory;
  std::string coreFilesFolder;
  std::vector<std::string> editionPageOrigins;
  int finishedLoads = 0;
  int readyEvents = 0;
  bool windowClosed = false;
  bool ignoredLogged = false;
  std::chrono::steady_clock::time_point lastTraffic = std::chrono::steady_clock::now();
};

class WebKitApplication::Impl::PageView final : public WebKitPageView {
 public:
  explicit PageView(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::string currentURL() const override {
    auto impl = impl_.lock();
    if (!impl || impl->view == nullptr) return {};
    const gchar* uri = webkit_web_view_get_uri(impl->view);
    return uri ? uri : "";
  }

  void evaluateJavaScript(const std::string& script) override {
    if (auto impl = impl_.lock()) impl->evaluate(script);
  }

  void evaluateJavaScriptForResult(const std::string& script, ResultHandler done) override {
    auto impl = impl_.lock();
    if (!impl || impl->view == nullptr) {
      done(std::nullopt, "There is no web view.");
      return;
    }
    impl->checkpointAfterReplies();
    webkit_web_view_evaluate_javascript(
        impl->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<ResultHandler> handler(static_cast<ResultHandler*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            const std::string description = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            (*handler)(std::nullopt, description);
            return;
          }
          const std::string text = takeString(jsc_value_to_json(value, 0));
          g_object_unref(value);
          auto parsed = parseJsonText(text.empty() ? "null" : text);
          if (!parsed) {
            (*handler)(std::nullopt, "The result is not JSON.");
          } else {
            (*handler)(std::move(*parsed), "");
          }
        },
        new ResultHandler(std::move(done)));
  }

  void load(const std::string& url) override {
    auto impl = impl_.lock();
    if (impl && impl->view != nullptr) webkit_web_view_load_uri(impl->view, url.c_str());
  }

  void setEditionPageOrigins(const std::vector<std::string>& origins) override {
    if (auto impl = impl_.lock()) impl->setEditionPageOrigins(origins);
  }

 private:
  std::weak_ptr<Impl> impl_;
};

// Plug-ins may keep the delegate longer than the window lives; answers then
// go nowhere.
class WebKitApplication::Impl::Delegate final : public CommandDelegate {
 public:
  explicit Delegate(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}

  void sendPluginResult(PluginResult result, const std::string& callbackId) override {
    if (auto impl = impl_.lock()) impl->answer(result, callbackId);
  }

 private:
  std::weak_ptr<Impl> impl_;
};

void WebKitApplication::Impl::connect(gpointer instance, const char* signal, GCallback callback,
                                      gpointer data, GClosureNotify destroy) {
  const gulong id = g_signal_connect_data(instance, signal, callback, data, destroy,
                                          static_cast<GConnectFlags>(0));
  handlers.emplace_back(instance, id);
}

bool WebKitApplication::Impl::present(const std::shared_ptr<ViewController>& root) {
  if (window != nullptr) {
    logf("The window host shows one root view controller only.");
    return false;
  }
  if (!initializeToolkit()) {
    logf("No display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset or unusable).");
    return false;
  }
  // Without it any page could read every file the user can: no page then.
  const auto isolation = pageIsolationFolder();
  if (!isolation) {
    logf("The page-isolation module is missing (%s); the shell shows no page without it.",
         (shellModulePath(kPageIsolationFolder) / kPageIsolationModule).c_str());
    return false;
  }
  controller = root;
  folderURL = controller->wwwFolderName();
  if (!folderURL.empty() && folderURL.back() != '/') folderURL += '/';
  pageView = std::make_shared<PageView>(weak_from_this());
  delegate = std::make_shared<Delegate>(weak_from_this());

  if (options.websiteDataDirectory) {
    const std::string data = (*options.websiteDataDirectory / "Data").string();
    const std::string cache = (*options.websiteDataDirectory / "Caches").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    webContext = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  } else {
    webContext = webkit_web_context_new_ephemeral();
  }
  // Pages read files of the data directory only; a folder that is not a
  // local one allows none. Each new web content process learns what holds
  // at its start; later changes reach the running ones as messages.
  const auto folder = pathFromFileURL(folderURL);
  dataDirectory = folder ? folder->string() : "";
  coreFilesFolder = controller->coreFilesFolder().string();
  webkit_web_context_set_web_extensions_directory(webContext, isolation->c_str());
  connect(webContext, "initialize-web-extensions",
          G_CALLBACK(+[](WebKitWebContext* context, gpointer data) {
            webkit_web_context_set_web_extensions_initialization_user_data(
                context, static_cast<Impl*>(data)->pageIsolationSettings());
          }),
          this);

  userContentManager();
  bridgeAvailable = bridge::isPageInsideFolder(folderURL + "index.html", folderURL);
  if (bridgeAvailable) {
    connect(
        contentManager,
        (std::string("script-message-with-reply-received::") + bridge::kMessageHandlerName).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) -> gboolean {
          static_cast<Impl*>(data)->onBridgeMessage(value, reply);
          return TRUE;  // a reply not kept is fulfilled with undefined
        }),
        this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        contentManager, bridge::kMessageHandlerName, nullptr);
    const std::string source =
        bridge::userScript({options.bridgeObjectName, options.readyEventName, token});
    const std::string pattern = bridge::folderPattern(folderURL);
    const gchar* const allowList[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(contentManager, script);
    webkit_user_script_unref(script);
  } else {
    logf("The web-content folder is not a local folder (%s); pages get no bridge.",
         folderURL.c_str());
  }

  WebKitSettings* settings = webkit_settings_new();
  // The web application reads its own files (packaged settings, edition
  // data) with XMLHttpRequest; other origins stay closed to file pages.
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(
      settings, options.developerExtras.value_or(developerExtrasFromEnvironment()));

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext,
                                      "user-content-manager", contentManager, "settings", settings,
                                      nullptr));
  g_object_unref(settings);
  connect(view, "load-changed",
          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            static_cast<Impl*>(data)->onLoadChanged(event);
          }),
          this);
  connect(view, "web-process-terminated",
          G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
            logf("The web content process ended (%s).",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "stopped");
            static_cast<Impl*>(data)->issued.clear();  // its callbacks went with it
          }),
          this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(options.windowSize.width),
                              static_cast<gint>(options.windowSize.height));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            static_cast<Impl*>(data)->onWindowDestroyed();
          }),
          this);
  gtk_widget_show_all(window);
  updateDeviceGeometry();

  controller->setWebView(pageView);
  webkit_web_view_load_uri(view, controller->startPageURL().c_str());
  controller->viewDidLoad();
  return true;
}

WebKitUserContentManager* WebKitApplication::Impl::userContentManager() {
  if (contentManager == nullptr) contentManager = webkit_user_content_manager_new();
  return contentManager;
}

void WebKitApplication::Impl::updateDeviceGeometry() {
  GdkWindow* surface = gtk_widget_get_window(window);
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor != nullptr) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    platform.device->setMainScreenSize(
        {static_cast<double>(geometry.width), static_cast<double>(geometry.height)});
  }
  gint x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  platform.device->setFirstWindowFrame(
      Rect{static_cast<double>(x), static_cast<double>(y),
           Size{static_cast<double>(width), static_cast<double>(height)}});
}

void WebKitApplication::Impl::onLoadChanged(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: whatever the previous one was waiting for can no
    // longer reach it.
    issued.clear();
    ignoredLogged = false;
    const gchar* uri = webkit_web_view_get_uri(view);
    committedURI = uri ? uri : "";
  } else if (event == WEBKIT_LOAD_FINISHED) {
    ++finishedLoads;
    lastTraffic = std::chrono::steady_clock::now();
    platform.services.notifications->post(
        {kPageDidLoadNotification, std::shared_ptr<WebView>(pageView)});
  }
}

GVariant* WebKitApplication::Impl::pageIsolationSettings() const {
  GVariantBuilder origins;
  g_variant_builder_init(&origins, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& origin : editionPageOrigins)
    g_variant_builder_add(&origins, "s", origin.c_str());
  return g_variant_new(pageisolation::kSettingsType, dataDirectory.c_str(), coreFilesFolder.c_str(),
                       &origins);
}

void WebKitApplication::Impl::setEditionPageOrigins(const std::vector<std::string>& origins) {
  editionPageOrigins = origins;
  if (webContext == nullptr) return;
  // Sent on the connection that also carries the answer to the call that
  // changed them: the page cannot request anything after that answer before
  // its process knows.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& origin : origins) g_variant_builder_add(&list, "s", origin.c_str());
  webkit_web_context_send_message_to_all_extensions(
      webContext,
      webkit_user_message_new(pageisolation::kOriginsMessage, g_variant_builder_end(&list)));
}

void WebKitApplication::Impl::ignore(const std::string& reason) {
  if (ignoredLogged) return;
  ignoredLogged = true;  // a page may send many; one line per document
  logf("Ignored a bridge message (%s); later ones on this page are not logged.", reason.c_str());
}

void WebKitApplication::Impl::onBridgeMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  if (value == nullptr || !jsc_value_is_string(value)) return ignore("not a string");
  const std::string text = takeString(jsc_value_to_string(value));
  auto message = bridge::parseMessage(text, token);
  switch (message.kind) {
    case bridge::Message::Kind::Ignored:
      return ignore(message.reason);
    case bridge::Message::Kind::Ready:
      ++readyEvents;
      lastTraffic = std::chrono::steady_clock::now();
      return;
    case bridge::Message::Kind::Call:
    case bridge::Message::Kind::Malformed:
      break;
  }
  const gchar* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (uri == nullptr) return ignore("the web view shows no page");
  if (trustedURI != uri) {
    if (!bridge::isPageInsideFolder(uri, folderURL))
      return ignore("the page is outside the web-content folder");
    trustedURI = uri;
  }
  if (committedURI.empty()) return ignore("no document has been committed");
  message.command.pageURL = committedURI;
  const std::string& callbackId = message.command.callbackId;
  issued.insert_or_assign(callbackId, KeptReply(reply, jsc_value_get_context(value)));
  lastTraffic = std::chrono::steady_clock::now();
  if (message.kind == bridge::Message::Kind::Malformed) {
    delegate->sendPluginResult(message.failure, callbackId);
    return;
  }
  // An exception must not unwind through the toolkit's C frames.
  try {
    controller->execute(message.command, delegate);
  } catch (const std::exception& error) {
    logf("The %s plug-in failed on %s: %s", message.command.className.c_str(),
         message.command.methodName.c_str(), error.what());
    delegate->sendPluginResult({CommandStatus::Error, "The plug-in failed.", false}, callbackId);
  }
}

void WebKitApplication::Impl::answer(const PluginResult& result, const std::string& callbackId) {
  const auto found = issued.find(callbackId);
  if (found == issued.end()) return;  // finally answered already, or not for this document
  lastTraffic = std::chrono::steady_clock::now();
  if (result.keepCallback) {
    evaluate(bridge::answerScript(folderURL, callbackId, result));
    return;
  }
  auto kept = issued.extract(found);
  kept.mapped().send(bridge::answerReply(result));
  replySinceLastScript = true;
}

void WebKitApplication::Impl::evaluate(const std::string& script) {
  if (view == nullptr) return;
  checkpointAfterReplies();
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A script evaluated in the page runs as soon as it arrives, while a reply
// sent before it reaches its callbacks only at the page's next microtask
// checkpoint, which comes when an evaluated script ends. A no-op script
// first brings that checkpoint forward, so that answers and scripts reach
// the page in the order they were sent.
void WebKitApplication::Impl::checkpointAfterReplies() {
  if (!replySinceLastScript || view == nullptr) return;
  replySinceLastScript = false;
  webkit_web_view_evaluate_javascript(view, bridge::kCheckpointScript, -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebKitApplication::Impl::onWindowDestroyed() {
  windowClosed = true;
  window = nullptr;
  view = nullptr;
  platform.loop->quit();
}

void WebKitApplication::Impl::shutdown() {
  for (auto& [instance, id] : handlers)
    if (instance == contentManager || (instance == view && view) ||
        (instance == window && window) || (instance == webContext && webContext))
      g_signal_handler_disconnect(instance, id);
  handlers.clear();
  issued.clear();  // lets the kept replies go while the view still exists
  if (contentManager) {
    if (bridgeAvailable)
      webkit_user_content_manager_unregister_script_message_handler(contentManager,
                                                                    bridge::kMessageHandlerName);
    for (const auto& name : extraHandlerNames)
      webkit_user_content_manager_unregister_script_message_handler(contentManager, name.c_str());
  }
  if (window) gtk_widget_destroy(window);
  window = nullptr;
  view = nullptr;
  if (contentManager) g_object_unref(contentManager);
  contentManager = nullptr;
  if (webContext) g_object_unref(webContext);
  webContext = nullptr;
}

bool WebKitApplication::Impl::waitUntilSettled() {
  auto& loop = *platform.loop;
  if (!loop.runUntil([this] { return windowClosed || finishedLoads > 0; }, options.loadTimeout)) {
    logf("The start page did not finish loading in %lld ms.",
         static_cast<long long>(options.loadTimeout.count()));
  }
  if (windowClosed) return false;
  // A page without the bridge never fires the ready event; the bound keeps
  // that from holding the snapshot up for long.
  loop.runUntil([this] { return windowClosed || readyEvents > 0; }, options.settleTimeout);
  loop.runUntil(
      [this] {
        const auto now = std::chrono::steady_clock::now();
        if (!issued.empty() || hasWorkInFlight(platform.services)) lastTraffic = now;
        return windowClosed || now - lastTraffic >= kQuietPeriod;
      },
      options.settleTimeout);
  return !windowClosed;
}

WebKitApplication::WebKitApplication(LinuxPlatform& platform, WebKitApplicationOptions options)
    : impl_(std::make_shared<Impl>(platform, std::move(options))) {}

WebKitApplication::~WebKitApplication() { impl_->shutdown(); }

bool WebKitApplication::initializeToolkit() {
  static bool initialized = false;
  if (initialized) return true;
  // The core formats and parses numbers in the C locale; GTK would switch
  // the whole process to the user's.
  gtk_disable_setlocale();
  initialized = gtk_init_check(nullptr, nullptr);
  return initialized;
}

bool WebKitApplication::presentRootViewController(
    const std::shared_ptr<ViewController>& controller) {
  return controller && impl_->present(controller);
}

int WebKitApplication::run() {
  if (impl_->options.screenshot) {
    if (!impl_->waitUntilSettled()) return 1;
    const bool written = snapshotToPNG(*impl_->options.screenshot);
    close();
    return written ? 0 : 1;
  }
  if (!impl_->windowClosed && impl_->window) impl_->platform.loop->run();
  return 0;
}

bool WebKitApplication::snapshotToPNG(const std::filesystem::path& path) {
  if (impl_->view == nullptr) return false;
  struct Snapshot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
    ~Snapshot() {
      if (surface) cairo_surface_destroy(surface);
    }
  };
  auto state = std::make_shared<Snapshot>();
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Snapshot>> keep(
            static_cast<std::shared_ptr<Snapshot>*>(data));
        auto& snapshot = **keep;
        GError* error = nullptr;
        snapshot.surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          snapshot.error = error->message;
          g_error_free(error);
        }
        snapshot.done = true;
      },
      new std::shared_ptr<Snapshot>(state));
  if (!impl_->platform.loop->runUntil([&] { return state->done; }, kSnapshotTimeout)) {
    logf("The web view gave no snapshot.");
    return false;
  }
  if (state->surface == nullptr) {
    logf("The web view gave no snapshot: %s", state->error.c_str());
    return false;
  }
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  const cairo_status_t status = cairo_surface_write_to_png(state->surface, path.c_str());
  if (status != CAIRO_STATUS_SUCCESS) {
    logf("Cannot write %s: %s", path.c_str(), cairo_status_to_string(status));
    return false;
  }
  return true;
}

void WebKitApplication::close() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

std::shared_ptr<WebKitPageView> WebKitApplication::pageView() const { return impl_->pageView; }

int WebKitApplication::finishedLoads() const { return impl_->finishedLoads; }

int WebKitApplication::readyEvents() const { return impl_->readyEvents; }

std::size_t WebKitApplication::callsInFlight() const { return impl_->issued.size(); }

void WebKitApplication::addScriptMessageHandler(
    const std::string& name, std::function<void(const std::string& json)> handler) {
  using Handler = std::function<void(const std::string&)>;
  impl_->connect(
      impl_->userContentManager(), ("script-message-received::" + name).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        std::string text = takeString(jsc_value_to_json(value, 0));
        (*static_cast<Handler*>(data))(text.empty() ? "null" : text);
      }),
      new Handler(std::move(handler)),
      [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); });
  webkit_user_content_manager_register_script_message_handler(impl_->contentManager, name.c_str());
  impl_->extraHandlerNames.push_back(name);
}

void WebKitApplication::addScriptMessageHandlerWithReply(
    const std::string& name, std::function<std::string(const std::string& json)> handler) {
  using Handler = std::function<std::string(const std::string&)>;
  impl_->connect(
      impl_->userContentManager(), ("script-message-with-reply-received::" + name).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) -> gboolean {
        std::string text = takeString(jsc_value_to_json(value, 0));
        const std::string answer = (*static_cast<Handler*>(data))(text.empty() ? "null" : text);
        JSCValue* returned = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
        webkit_script_message_reply_return_value(reply, returned);
        g_object_unref(returned);
        return TRUE;
      }),
      new Handler(std::move(handler)),
      [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); });
  webkit_user_content_manager_register_script_message_handler_with_reply(impl_->contentManager,
                                                                         name.c_str(), nullptr);
  impl_->extraHandlerNames.push_back(name);
}

}  // namespace vantrel::platform
