/*
 * Hosts one web view in one GTK window and joins it to the view controller that answers the page's
 * calls. WebKitApplication is a thin front, while its Impl holds the toolkit objects and their
 * signal handlers. A page's call arrives in onBridgeMessage, waits as a KeptReply in `issued`
 * while the controller executes it, and comes back through the Delegate to answer(). The Impl must
 * be owned by a shared_ptr, because PageView and Delegate hold it weakly. present() comes before
 * run(), and shutdown() disconnects the raw `this` callbacks before the object goes.
 */
#include "platform/linux/window/WebKitContainer.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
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
#include "platform/linux/window/DesktopApplication.h"
#include "platform/linux/window/PageIsolationSettings.h"
#include "platform/linux/window/PageLog.h"

namespace vantrel::platform {

namespace {

// How long the page must stay without bridge traffic or queued work before
// a screenshot counts it as settled: long enough for the page to render
// the answers it just got.
constexpr std::chrono::milliseconds kQuietPeriod{300};
// Bounds the wait in snapshotToPNG. The callback may still come after it, which is why the state
// there is shared.
constexpr std::chrono::seconds kSnapshotTimeout{30};
// The page-isolation module's folder among the shell's modules, and its
// file (CMakeLists.txt names both).
constexpr const char* kPageIsolationFolder = "webextension";
constexpr const char* kPageIsolationModule = "libvantrel-page-isolation.so";

// Copies a string the caller owns and frees it with g_free, so it fits only functions that hand
// over ownership, such as jsc_value_to_json. Null becomes an empty string, which callers that need
// JSON turn into "null".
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
  // The error code overload keeps a folder that cannot be read from throwing: the test just
  // answers false. The folder among the shell's modules is tried first, the build tree's only when
  // the first has no module file.
  std::error_code ignored;
  const auto folder = shellModulePath(kPageIsolationFolder);
  if (std::filesystem::is_regular_file(folder / kPageIsolationModule, ignored)) return folder;
  const auto built = buildTreePageIsolationModule();
  if (built && std::filesystem::is_regular_file(*built, ignored)) return built->parent_path();
  // With nullopt, present() refuses to open a window at all.
  return std::nullopt;
}

// The reply of one bridge call, kept until its final answer. Fulfilling it
// (or letting it go, which fulfils it with undefined) settles the promise
// of the page's postMessage, in the document that made the call only.
class KeptReply {
 public:
  // Takes its own reference to both objects, so they outlive the signal emission that delivered
  // them. The destructor gives back what is still held.
  KeptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Leaves nulls behind in the source, so its destructor releases nothing and each reference is
  // dropped once.
  KeptReply(KeptReply&& other) noexcept
      : reply_(std::exchange(other.reply_, nullptr)),
        context_(std::exchange(other.context_, nullptr)) {}
  // Swaps instead of releasing: the reply held until now moves into `other` and is let go when
  // that one is destroyed. This is what happens to the earlier reply when insert_or_assign meets a
  // callback id that is already waiting.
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
    // A second send finds no reply and does nothing, since the first one exchanged it for null.
    if (!reply_) return;
    JSCValue* value = nullptr;
    // An answer with text is sent as a string, any other as its numeric kind. The text is passed
    // with its length instead of as a C string.
    if (answer.text) {
      GBytes* bytes = g_bytes_new_static(answer.text->data(), answer.text->size());
      value = jsc_value_new_string_from_bytes(context_, bytes);
      g_bytes_unref(bytes);
    } else {
      value = jsc_value_new_number(context_, answer.kind);
    }
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    // The reference goes right after the answer, and the null left in its place tells the
    // destructor that only the context is still to be released.
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Only the exact value "1" turns the inspector on; "true" or "yes" count as off. present() asks
// this when the options leave the choice open.
bool developerExtrasFromEnvironment() {
  const char* value = std::getenv("VANTREL_WEB_INSPECTOR");
  return value != nullptr && std::string(value) == "1";
}

}  // namespace

// The state behind WebKitApplication. It is reached by raw pointer from the signal handlers, which
// shutdown() disconnects, and by weak pointer from objects that may live longer. The platform is
// held by reference and must outlive it.
struct WebKitApplication::Impl : std::enable_shared_from_this<Impl> {
  Impl(LinuxPlatform& platform, WebKitApplicationOptions options)
      : platform(platform), options(std::move(options)) {}
  // Runs shutdown() even if WebKitApplication has done so already. The second run finds null
  // pointers and empty lists, and does nothing.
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
  void onPageLog(const std::string& json);
  void onWindowDestroyed();
  void onWebProcessTerminated(WebKitWebProcessTerminationReason reason);
  gboolean onDecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void openNewWindow(const std::string& uri);
  bool isExternal(const std::string& uri) const;
  void openExternally(const std::string& uri);
  void updateTitle();
  bool perform(WindowAction action);
  void setZoom(double zoom);
  void goWithinDataDirectory(bool back);
  void restoreState();
  void recordGeometry();
  void saveState();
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
  // The web-content folder's address with a slash at its end, as present() leaves it when it is
  // not empty. The bridge's folder checks, the script's allow pattern and the answer scripts are
  // all built on it.
  std::string folderURL;
  // Made once per Impl, not per page. The same value is written into the bridge's user script and
  // given to parseMessage with each message, so both sides must keep using this one.
  std::string token = bridge::makeToken();
  // Records whether present() registered the bridge's message handler, so that shutdown()
  // unregisters it only in that case.
  bool bridgeAvailable = false;

  // The window and the view are not owned by reference here: the view is a child of the window and
  // goes with it, so both are set to null together. The content manager and the web context below
  // are references of our own, released in shutdown().
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* contentManager = nullptr;
  WebKitWebContext* webContext = nullptr;
  // Raw instances with their handler ids. An instance here may be gone already, so shutdown()
  // compares it with the pointers still set before it touches it.
  std::vector<std::pair<gpointer, gulong>> handlers;
  // Names registered through the two addScriptMessageHandler functions, kept so that shutdown()
  // can unregister them.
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
  // Counts loads that ended, which for WebKit includes those that ended in an error.
  // waitUntilSettled needs only that it is above zero.
  int finishedLoads = 0;
  int readyEvents = 0;
  // Lines logged for the current document; a commit sets it back to zero.
  int pageLogLines = 0;
  // Set once the window is destroyed by its user, the desktop or close(). The waiting loops and
  // run() test it so as not to wait for a window that is gone.
  bool windowClosed = false;
  // What the window keeps between launches, as it is now.
  WindowState windowState;
  // An address the shell loads itself, which is shown whatever it is.
  std::string shellLoadURI;
  // The id of the SIGTERM source, or zero when there is none. The source's callback zeroes it
  // before it asks to be removed, so shutdown() does not remove the same source twice.
  guint terminationSource = 0;
  bool ignoredLogged = false;
  // The moment of the last sign of life from the page: a call, an answer, the ready event or a
  // finished load. waitUntilSettled measures the quiet period from here.
  std::chrono::steady_clock::time_point lastTraffic = std::chrono::steady_clock::now();
};

// What the controller sees of the web view. It holds the Impl weakly because the Impl owns it: a
// strong pointer would make a cycle that keeps both alive. Once the window is gone its methods do
// nothing, give an empty address or report that there is no view.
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
      // This path calls `done` before the function returns, while the normal one calls it later
      // from the main loop. A caller must cope with both.
      done(std::nullopt, "There is no web view.");
      return;
    }
    // Goes the same way as evaluate(), so a script that wants a result also runs after the replies
    // sent before it.
    impl->checkpointAfterReplies();
    webkit_web_view_evaluate_javascript(
        impl->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the handler allocated below, so it is freed on each way out of the
          // callback.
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
          // A value without a JSON form, such as undefined, gives no text. It is read as "null",
          // so a script that returns nothing ends in a JSON null and not in a parse error.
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
    if (impl && impl->view != nullptr) {
      // Must be set before the load begins, because onDecidePolicy compares the navigation with it
      // to recognise the shell's own load.
      impl->shellLoadURI = url;
      webkit_web_view_load_uri(impl->view, url.c_str());
    }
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
  // The Impl is held weakly here since it owns the delegate, and so that a late answer finds
  // nothing to lock.
  explicit Delegate(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}

  void sendPluginResult(PluginResult result, const std::string& callbackId) override {
    if (auto impl = impl_.lock()) impl->answer(result, callbackId);
  }

 private:
  std::weak_ptr<Impl> impl_;
};

// Connects a handler and notes it for shutdown(). `destroy`, when given, frees `data` as soon as
// the handler is disconnected or its instance is finalised. The handlers that pass the Impl itself
// give none, as they do not own it.
void WebKitApplication::Impl::connect(gpointer instance, const char* signal, GCallback callback,
                                      gpointer data, GClosureNotify destroy) {
  const gulong id = g_signal_connect_data(instance, signal, callback, data, destroy,
                                          static_cast<GConnectFlags>(0));
  handlers.emplace_back(instance, id);
}

bool WebKitApplication::Impl::present(const std::shared_ptr<ViewController>& root) {
  // The window pointer marks a presented controller, so a second call is refused while the window
  // is open. The checks that follow come before anything is created: a failed present() leaves no
  // half-built window behind.
  if (window != nullptr) {
    logf("The window host shows one root view controller only.");
    return false;
  }
  if (!options.applicationId.empty()) setProgramIdentity(options.applicationId);
  if (!initializeToolkit()) {
    logf("No display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset or unusable).");
    return false;
  }
  // Without it any page could read every file the user can: no page then.
  const auto isolation = pageIsolationFolder();
  // Tested before the controller is taken over and the web context is made, so a missing module
  // stops the start early.
  if (!isolation) {
    logf("The page-isolation module is missing (%s); the shell shows no page without it.",
         (shellModulePath(kPageIsolationFolder) / kPageIsolationModule).c_str());
    return false;
  }
  controller = root;
  folderURL = controller->wwwFolderName();
  if (!folderURL.empty() && folderURL.back() != '/') folderURL += '/';
  // weak_from_this works only because the constructor of WebKitApplication made the Impl with
  // make_shared.
  pageView = std::make_shared<PageView>(weak_from_this());
  delegate = std::make_shared<Delegate>(weak_from_this());

  // With a data directory, what sites store is kept under its Data and Caches folders. Without one
  // the context is ephemeral and writes nothing to disk.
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
  // An empty string tells the isolation module that there is no local data directory.
  dataDirectory = folder ? folder->string() : "";
  coreFilesFolder = controller->coreFilesFolder().string();
  // The folder and the handler below have to be in place before the view loads anything, since a
  // web content process takes its extensions when it starts.
  webkit_web_context_set_web_extensions_directory(webContext, isolation->c_str());
  connect(webContext, "initialize-web-extensions",
          G_CALLBACK(+[](WebKitWebContext* context, gpointer data) {
            // The settings are built anew at each emission, so a process started later, after a
            // crash for instance, gets the origins as they are then and not those of the first
            // start.
            webkit_web_context_set_web_extensions_initialization_user_data(
                context, static_cast<Impl*>(data)->pageIsolationSettings());
          }),
          this);

  // Makes the content manager if no message handler was added before; otherwise the one that
  // already carries those handlers is used for the view.
  userContentManager();
  // Asks the bridge's own folder test about a page that would lie directly in the folder. If not
  // even that one passes, no page could, and neither handler nor script is installed.
  bridgeAvailable = bridge::isPageInsideFolder(folderURL + "index.html", folderURL);
  if (bridgeAvailable) {
    // The signal is connected before the name is registered, so no message can arrive with nobody
    // listening.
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
    // Limits the script to top-level pages whose address matches the folder, so a page from
    // elsewhere does not get the token through it.
    const std::string pattern = bridge::folderPattern(folderURL);
    const gchar* const allowList[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(contentManager, script);
    // The content manager keeps its own reference to the script, so ours can go.
    webkit_user_script_unref(script);
  } else {
    logf("The web-content folder is not a local folder (%s); pages get no bridge.",
         folderURL.c_str());
  }

  // Every page's uncaught errors reach the log (its console messages too in
  // developer mode), from the document's start so that a syntax error in
  // its first script is heard.
  connect(contentManager,
          (std::string("script-message-received::") + pagelog::kMessageHandlerName).c_str(),
          G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            static_cast<Impl*>(data)->onPageLog(takeString(jsc_value_to_json(value, 0)));
          }),
          this);
  webkit_user_content_manager_register_script_message_handler(contentManager,
                                                              pagelog::kMessageHandlerName);
  {
    // Unlike the bridge's script, this one has no allow list: it also runs in pages outside the
    // folder, and without a bridge.
    const std::string source = pagelog::userScript(options.developerMode);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  // The web application reads its own files (packaged settings, edition
  // data) with XMLHttpRequest; other origins stay closed to file pages.
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // An explicit option wins in both directions: with developerExtras set to false the inspector
  // stays off even in developer mode. Only an unset option falls back to developer mode or the
  // environment. The setting also decides whether perform() reloads or shows the inspector.
  const bool developerExtras =
      options.developerExtras.value_or(options.developerMode || developerExtrasFromEnvironment());
  webkit_settings_set_enable_developer_extras(settings, developerExtras);

  // The context and the content manager are passed while the view is constructed, as WebKit takes
  // both only then. Handlers added to the manager later still work, since the view shares it.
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
            static_cast<Impl*>(data)->onWebProcessTerminated(reason);
          }),
          this);
  connect(view, "decide-policy",
          G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer data) -> gboolean {
            return static_cast<Impl*>(data)->onDecidePolicy(decision, type);
          }),
          this);
  // window.open: no second window; the address goes where a link's would.
  connect(
      view, "create",
      G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
        // Returning null tells WebKit that no view was made, so window.open yields no window in
        // the page, whatever openNewWindow does with the address.
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr) static_cast<Impl*>(data)->openNewWindow(uri);
        return nullptr;
      }),
      this);
  connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView*, GParamSpec*, gpointer data) {
            static_cast<Impl*>(data)->updateTitle();
          }),
          this);
  // Ctrl+scroll zooms the page instead of scrolling it.
  connect(view, "scroll-event",
          G_CALLBACK(+[](GtkWidget*, GdkEventScroll* event, gpointer data) -> gboolean {
            // Without Ctrl the event goes on and the page scrolls.
            if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
            auto* impl = static_cast<Impl*>(data);
            double dy = 0;
            if (event->direction == GDK_SCROLL_UP) dy = -1;
            if (event->direction == GDK_SCROLL_DOWN) dy = 1;
            // Wheels report a direction, touchpads deltas. Both become a sign in `dy`, negative
            // for up: a delta of -0.3 zooms in one whole step, just as a wheel notch does, since
            // only the sign counts.
            if (event->direction == GDK_SCROLL_SMOOTH)
              gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), nullptr, &dy);
            if (dy < 0) impl->perform(WindowAction::ZoomIn);
            if (dy > 0) impl->perform(WindowAction::ZoomOut);
            // Handled even when `dy` is zero, so the page never scrolls while Ctrl is held.
            return TRUE;
          }),
          this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(options.windowSize.width),
                              static_cast<gint>(options.windowSize.height));
  // The starting values for the saved state, used when there is no kept state and no geometry has
  // been recorded yet.
  windowState.width = static_cast<int>(options.windowSize.width);
  windowState.height = static_cast<int>(options.windowSize.height);
  if (options.iconFile) {
    GError* error = nullptr;
    // A missing or broken icon is only logged; the window opens without it.
    if (!gtk_window_set_icon_from_file(GTK_WINDOW(window), options.iconFile->c_str(), &error)) {
      logf("The window gets no icon from %s: %s", options.iconFile->c_str(),
           error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
  }
  if (GtkApplication* application = claimedApplication()) {
    gtk_application_add_window(application, GTK_WINDOW(window));
    // The callback is kept outside this object, so it holds the Impl weakly and checks the window.
    // onWindowDestroyed takes it back.
    onPresentRequested([weak = weak_from_this()] {
      if (auto impl = weak.lock(); impl && impl->window)
        gtk_window_present(GTK_WINDOW(impl->window));
    });
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            static_cast<Impl*>(data)->onWindowDestroyed();
          }),
          this);
  // The shortcuts come before the page sees the key.
  connect(window, "key-press-event",
          G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
            // A key that stands for no action, or an action that perform() declines, returns false
            // and goes on to the page. Reload without developer extras is such a case.
            const auto action = windowActionForKey(event->keyval, event->state);
            return action && static_cast<Impl*>(data)->perform(*action);
          }),
          this);
  // Closed by the desktop (its close button): the size it had then.
  connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            // Recorded here because recordGeometry does nothing for a window that is no longer
            // realized. Returning FALSE lets the window be destroyed as usual.
            static_cast<Impl*>(data)->recordGeometry();
            return FALSE;
          }),
          this);
  connect(window, "configure-event",
          G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            static_cast<Impl*>(data)->recordGeometry();
            return FALSE;
          }),
          this);
  connect(window, "window-state-event",
          G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
            // Kept apart from the size: while this is set recordGeometry leaves the old size
            // alone, so the state still holds the one to return to.
            static_cast<Impl*>(data)->windowState.maximized =
                (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
            return FALSE;
          }),
          this);
  // Needs the window and the view, for size and zoom, and comes before the window is shown so that
  // it opens in its place instead of jumping there.
  restoreState();
  // Ended by its session (SIGTERM), the window closes as if its user closed
  // it: its state is kept.
  terminationSource = g_unix_signal_add(
      SIGTERM,
      +[](gpointer data) -> gboolean {
        // GLib runs this from the main loop and not inside the signal handler, so toolkit calls
        // are allowed here. Destroying the window leads to onWindowDestroyed, which saves the
        // state and quits the loop.
        auto* impl = static_cast<Impl*>(data);
        impl->terminationSource = 0;
        impl->recordGeometry();
        if (impl->window) gtk_widget_destroy(impl->window);
        return G_SOURCE_REMOVE;
      },
      this);
  gtk_widget_show_all(window);
  // Comes after the window is shown, when it has a GdkWindow to find the monitor by, and before
  // the controller can ask the device for its sizes.
  updateDeviceGeometry();

  controller->setWebView(pageView);
  // Set before the load starts, so that onDecidePolicy lets this address through even if it would
  // count as external.
  shellLoadURI = controller->startPageURL();
  webkit_web_view_load_uri(view, shellLoadURI.c_str());
  // Loading is asynchronous: the controller hears this when the load has been requested, not when
  // the page is there. kPageDidLoadNotification tells it the latter.
  controller->viewDidLoad();
  return true;
}

// Made on first use, so message handlers can be added before present(), which then builds the view
// on the same manager.
WebKitUserContentManager* WebKitApplication::Impl::userContentManager() {
  if (contentManager == nullptr) contentManager = webkit_user_content_manager_new();
  return contentManager;
}

// Tells the device the size of the monitor the window is on, and the window's frame. Without a
// surface or a matching monitor the primary one is taken; if there is none either, the screen size
// stays as it was and only the frame is set.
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
    // The once-per-document limits start afresh with the new document.
    ignoredLogged = false;
    pageLogLines = 0;
    const gchar* uri = webkit_web_view_get_uri(view);
    committedURI = uri ? uri : "";
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // WebKit also sends this event after a failed load, so neither the count nor the notification
    // proves that the page is really there.
    ++finishedLoads;
    lastTraffic = std::chrono::steady_clock::now();
    platform.services.notifications->post(
        {kPageDidLoadNotification, std::shared_ptr<WebView>(pageView)});
  }
}

// Packs what a new web content process needs. The arguments must match kSettingsType in number,
// order and type: two strings, then the array of origins, whose builder is consumed here.
GVariant* WebKitApplication::Impl::pageIsolationSettings() const {
  GVariantBuilder origins;
  g_variant_builder_init(&origins, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& origin : editionPageOrigins)
    g_variant_builder_add(&origins, "s", origin.c_str());
  return g_variant_new(pageisolation::kSettingsType, dataDirectory.c_str(), coreFilesFolder.c_str(),
                       &origins);
}

void WebKitApplication::Impl::setEditionPageOrigins(const std::vector<std::string>& origins) {
  // Stored first and in any case: processes that start later read it through
  // pageIsolationSettings(). Before present() or after shutdown() there is no context and storing
  // is all that happens.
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

// Logs why a message was dropped, once per document. The caller keeps no reply in that case, so
// the page's promise is fulfilled with undefined.
void WebKitApplication::Impl::ignore(const std::string& reason) {
  if (ignoredLogged) return;
  ignoredLogged = true;  // a page may send many; one line per document
  logf("Ignored a bridge message (%s); later ones on this page are not logged.", reason.c_str());
}

void WebKitApplication::Impl::onBridgeMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  if (value == nullptr || !jsc_value_is_string(value)) return ignore("not a string");
  const std::string text = takeString(jsc_value_to_string(value));
  // Sorts the message into one of four kinds. Ignored and Ready end here without a kept reply;
  // Call and Malformed go on, because both carry a callback id that is owed an answer.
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
  // The address the controller sees is the committed document's, not the one the view shows at
  // this moment.
  message.command.pageURL = committedURI;
  const std::string& callbackId = message.command.callbackId;
  // Must come before the command runs: a plug-in may answer while execute() is still on the stack,
  // and answer() drops what it does not find in `issued`. An id used again replaces the waiting
  // entry, whose reply is let go.
  issued.insert_or_assign(callbackId, KeptReply(reply, jsc_value_get_context(value)));
  lastTraffic = std::chrono::steady_clock::now();
  if (message.kind == bridge::Message::Kind::Malformed) {
    // The failure takes the normal way through answer(), which finds the entry just made and
    // removes it again.
    delegate->sendPluginResult(message.failure, callbackId);
    return;
  }
  // An exception must not unwind through the toolkit's C frames.
  try {
    controller->execute(message.command, delegate);
  } catch (const std::exception& error) {
    logf("The %s plug-in failed on %s: %s", message.command.className.c_str(),
         message.command.methodName.c_str(), error.what());
    // Gives the call its final answer so the page does not wait for ever. If the plug-in had
    // already answered before it threw, the id is gone from `issued` and this has no effect.
    delegate->sendPluginResult({CommandStatus::Error, "The plug-in failed.", false}, callbackId);
  }
}

void WebKitApplication::Impl::onPageLog(const std::string& json) {
  if (pageLogLines > pagelog::kMaxLinesPerDocument) return;
  const std::string line = pagelog::logLine(json);
  if (line.empty()) return;
  if (++pageLogLines > pagelog::kMaxLinesPerDocument) {
    logf("The page logs too much; its further messages are left out until it is loaded again.");
    return;
  }
  logf("%s", line.c_str());
}

void WebKitApplication::Impl::answer(const PluginResult& result, const std::string& callbackId) {
  const auto found = issued.find(callbackId);
  if (found == issued.end()) return;  // finally answered already, or not for this document
  lastTraffic = std::chrono::steady_clock::now();
  // An answer that keeps the callback cannot use the reply, since a promise settles only once. It
  // goes in as a script and the entry stays in `issued`, so the call still counts as in flight.
  if (result.keepCallback) {
    evaluate(bridge::answerScript(folderURL, callbackId, result));
    return;
  }
  // Takes the entry out before sending, so the id is finished whatever the sending sets off.
  auto kept = issued.extract(found);
  kept.mapped().send(bridge::answerReply(result));
  // Makes the next evaluate() put a checkpoint script in front of its own.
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
  // For a reply, then script A, then script B, the order sent is reply, checkpoint, A, B. The flag
  // is cleared on the first script, so B gets no checkpoint of its own.
  if (!replySinceLastScript || view == nullptr) return;
  replySinceLastScript = false;
  webkit_web_view_evaluate_javascript(view, bridge::kCheckpointScript, -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Runs for each way the window can close while its handlers are connected. The state is saved
// before the pointers are cleared, and the loop is told to quit last, which lets run() return.
void WebKitApplication::Impl::onWindowDestroyed() {
  recordGeometry();
  saveState();
  onPresentRequested(nullptr);
  windowClosed = true;
  window = nullptr;
  view = nullptr;
  platform.loop->quit();
}

// Can be called again at any time, as each resource is set to null or emptied once released. The
// handlers go first, so destroying the window here does not reach onWindowDestroyed: no state is
// saved and the loop is not told to quit.
void WebKitApplication::Impl::shutdown() {
  if (terminationSource != 0) g_source_remove(terminationSource);
  terminationSource = 0;
  // Only instances whose pointer is still set are touched. After the window was closed `window`
  // and `view` are null, so their entries are skipped instead of being used after they were freed.
  // Disconnecting also frees the heap-allocated handlers of the addScriptMessageHandler functions.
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
    webkit_user_content_manager_unregister_script_message_handler(contentManager,
                                                                  pagelog::kMessageHandlerName);
    for (const auto& name : extraHandlerNames)
      webkit_user_content_manager_unregister_script_message_handler(contentManager, name.c_str());
  }
  if (window) gtk_widget_destroy(window);
  window = nullptr;
  view = nullptr;
  if (contentManager) g_object_unref(contentManager);
  contentManager = nullptr;
  // Released after the window and its view, which were using it.
  if (webContext) g_object_unref(webContext);
  webContext = nullptr;
}

namespace {

// Shown when the web content process died: the page and what it was doing
// are gone, and the reader gets them back from here.
constexpr const char* kCrashPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>The page stopped</title>
<style>
body { font: 16px sans-serif; color: #222; background: #f4f4f4; margin: 0;
       display: flex; align-items: center; justify-content: center; height: 100vh; }
main { max-width: 28em; text-align: center; }
button { font: inherit; padding: 0.5em 1.5em; }
</style></head>
<body><main>
<h1>The page stopped working</h1>
<p>The part of the app that shows pages ended unexpectedly. Nothing you keep in the app was lost.</p>
<p><button id="reload" autofocus>Reload</button></p>
</main>
<script>
document.getElementById('reload').onclick = function () { location.replace(PAGE); };
</script></body></html>
)HTML";

bool hasScheme(const std::string& uri, std::string_view scheme) {
  return uri.size() > scheme.size() && uri[scheme.size()] == ':' &&
         g_ascii_strncasecmp(uri.c_str(), scheme.data(), scheme.size()) == 0;
}

}  // namespace

void WebKitApplication::Impl::onWebProcessTerminated(WebKitWebProcessTerminationReason reason) {
  issued.clear();  // its callbacks went with it
  // An end that was asked for through WebKit's API is no failure, so no crash page is shown.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    logf("The web content process ended (stopped).");
    return;
  }
  logf("The web content process ended (%s); the window offers a reload.",
       reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  if (view == nullptr) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  // The view's address is still that of the page that was lost; the start page stands in when
  // there is none.
  const std::string page = uri ? uri : controller->startPageURL();
  // Shown in place of the page; its button loads that page again. The
  // address goes in as a JSON string that cannot end the script early.
  std::string address = nlohmann::json(page).dump();
  for (std::size_t at = 0; (at = address.find('<', at)) != std::string::npos;)
    address.replace(at, 1, "\\u003c");
  std::string html = kCrashPage;
  // The 8 is the length of "<script>": the variable goes right behind the tag and so ahead of the
  // code that reads PAGE.
  html.replace(html.find("<script>") + 8, 0, "\nvar PAGE = " + address + ";");
  // The lost page's address is given as the content address too, so the view still names that page
  // while the crash page is shown.
  webkit_web_view_load_alternate_html(view, html.c_str(), page.c_str(), page.c_str());
}

// Addresses the window does not show: the web's, and those of schemes it
// has no use for (mailto:, tel:, ...). file: stays the page isolation's
// business; about:, data: and blob: are the page's own.
bool WebKitApplication::Impl::isExternal(const std::string& uri) const {
  if (hasScheme(uri, "http") || hasScheme(uri, "https")) return true;
  for (const char* own : {"file", "about", "data", "blob", "javascript"})
    if (hasScheme(uri, own)) return false;
  // Anything else with a colon is taken for a foreign scheme, "mailto:someone" for example. An
  // empty address, or one without a colon, is not external.
  return uri.find(':') != std::string::npos;
}

// A function in the options takes precedence over the desktop's default handler. A failure is only
// logged; the page hears nothing of it.
void WebKitApplication::Impl::openExternally(const std::string& uri) {
  std::string why;
  const bool opened = options.openExternally ? options.openExternally(uri, &why)
                                             : openWithDefaultHandler(uri, &why);
  if (opened)
    logf("Opened %s outside the app.", uri.c_str());
  else
    logf("Cannot open %s outside the app: %s", uri.c_str(), why.c_str());
}

// FALSE leaves the decision to WebKit, whose default lets a navigation go on; TRUE means it was
// dealt with here. The request for a new window is handled first, then the shell's own load, then
// external addresses.
gboolean WebKitApplication::Impl::onDecidePolicy(WebKitPolicyDecision* decision,
                                                 WebKitPolicyDecisionType type) {
  // Response decisions carry no navigation action, so they must leave before the cast below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* found = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = found ? found : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    openNewWindow(uri);
    return TRUE;
  }
  // Good for one navigation only: the address is cleared, so the same one asked for later by the
  // page is judged like any other.
  if (!uri.empty() && uri == shellLoadURI) {
    shellLoadURI.clear();
    return FALSE;
  }
  if (!isExternal(uri)) return FALSE;
  // The decision does not say which frame navigates. What the reader does
  // (a link followed, a form sent) goes to the browser; a load by script
  // (a frame's src, location.href) stays with the page, where pages of
  // editions reach only their origins.
  if (hasScheme(uri, "http") || hasScheme(uri, "https")) {
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    const bool byReader = kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                          kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                          kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
    // Applies to the web's addresses only. One such as "mailto:" leaves the app even when a script
    // navigates to it.
    if (!byReader) return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  openExternally(uri);
  return TRUE;
}

// The app has one window: a page of the data directory asked for in a new
// one opens in it, any other file stays refused, the rest is external.
void WebKitApplication::Impl::openNewWindow(const std::string& uri) {
  if (isExternal(uri)) {
    openExternally(uri);
  } else if (bridge::isPageInsideFolder(uri, folderURL) && view != nullptr) {
    webkit_web_view_load_uri(view, uri.c_str());
  } else {
    logf("Refused a new window for %s.", uri.c_str());
  }
}

void WebKitApplication::Impl::updateTitle() {
  if (window == nullptr || view == nullptr) return;
  const gchar* title = webkit_web_view_get_title(view);
  // A page without a title, or with an empty one, gets the title from the options, so the window
  // is never nameless.
  gtk_window_set_title(GTK_WINDOW(window),
                       title != nullptr && *title != '\0' ? title : options.title.c_str());
}

// Returns whether the action was handled, which the key handler uses to decide if the page still
// gets the key. The shortcuts, Ctrl+scroll and WebKitApplication::perform all come through here.
bool WebKitApplication::Impl::perform(WindowAction action) {
  if (window == nullptr || view == nullptr) return false;
  switch (action) {
    case WindowAction::Quit:
    case WindowAction::CloseWindow:
      // One window: closing it ends the app either way.
      recordGeometry();
      // Destroying the window runs onWindowDestroyed, which sets `window` and `view` to null, so
      // nothing after this may use them.
      gtk_widget_destroy(window);
      return true;
    case WindowAction::ZoomIn:
      // The step multiplies the level, so zooming in and then out leads back to the same level,
      // except where clampZoom stepped in or by rounding.
      setZoom(webkit_web_view_get_zoom_level(view) * kZoomStep);
      return true;
    case WindowAction::ZoomOut:
      setZoom(webkit_web_view_get_zoom_level(view) / kZoomStep);
      return true;
    case WindowAction::ZoomReset:
      setZoom(1.0);
      return true;
    case WindowAction::Back:
    case WindowAction::Forward:
      // Handled even when there is nowhere to go, so the key does not reach the page.
      goWithinDataDirectory(action == WindowAction::Back);
      return true;
    case WindowAction::ShowInspector:
    case WindowAction::Reload:
      if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)))
        return false;
      if (action == WindowAction::Reload)
        webkit_web_view_reload(view);
      else
        webkit_web_inspector_show(webkit_web_view_get_inspector(view));
      return true;
  }
  return false;
}

// The clamped value is stored as well as applied, so the state file keeps the level the view
// really has.
void WebKitApplication::Impl::setZoom(double zoom) {
  windowState.zoom = clampZoom(zoom);
  webkit_web_view_set_zoom_level(view, windowState.zoom);
}

// Looks at the neighbouring history entry before going there. An entry outside the web-content
// folder makes the call do nothing; it does not skip on to an earlier one that would be allowed.
void WebKitApplication::Impl::goWithinDataDirectory(bool back) {
  WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view);
  WebKitBackForwardListItem* item = back ? webkit_back_forward_list_get_back_item(list)
                                         : webkit_back_forward_list_get_forward_item(list);
  if (item == nullptr) return;
  const gchar* uri = webkit_back_forward_list_item_get_uri(item);

  if (uri == nullptr || !bridge::isPageInsideFolder(uri, folderURL)) return;
  if (back)
    webkit_web_view_go_back(view);
  else
    webkit_web_view_go_forward(view);
}

// The kept state, fitted to the screen the window opens on.
void WebKitApplication::Impl::restoreState() {
  if (!options.stateFile) return;
  Error error;
  const auto text = platform.services.files->readFile(*options.stateFile, &error);
  const auto kept = text ? WindowState::fromJson(*text) : std::nullopt;
  if (!kept) {
    // Logged only when the file was read but is not a valid state. A file that cannot be read, as
    // on a first launch, passes in silence and the sizes from the options stay.
    if (text) logf("Ignored the window state in %s: it is not one.", options.stateFile->c_str());
    return;
  }
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = kept->x ? gdk_display_get_monitor_at_point(display, *kept->x, *kept->y)
                                : gdk_display_get_primary_monitor(display);
  // A display may name no primary monitor, so the first one is the last resort. If that is missing
  // too, `area` keeps its default.
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  PixelRect area;
  if (monitor != nullptr) {
    GdkRectangle workArea;
    gdk_monitor_get_workarea(monitor, &workArea);
    area = {workArea.x, workArea.y, workArea.width, workArea.height};
  }
  // From here on the clamped values are the state, so what is saved later is what was really used.
  windowState = clampToWorkArea(*kept, area);
  // The normal size is set even for a window about to be maximised, so that it has a size to
  // return to.
  gtk_window_set_default_size(GTK_WINDOW(window), windowState.width, windowState.height);
  if (windowState.x && windowState.y)
    gtk_window_move(GTK_WINDOW(window), *windowState.x, *windowState.y);
  if (windowState.maximized) gtk_window_maximize(GTK_WINDOW(window));
  webkit_web_view_set_zoom_level(view, windowState.zoom);
}

// The size and position worth keeping: those of the window when it is not
// maximised (a maximised window comes back maximised, and at that size
// once it is not).
void WebKitApplication::Impl::recordGeometry() {
  // An unrealized window has no size worth reading, which is why the callers record before they
  // destroy it.
  if (window == nullptr || windowState.maximized || !gtk_widget_get_realized(window)) return;
  gint x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  windowState.width = width;
  windowState.height = height;
  windowState.x = x;
  windowState.y = y;
}

void WebKitApplication::Impl::saveState() {
  if (!options.stateFile) return;
  std::error_code ignored;
  // The error is ignored because the write below fails too if the folder is missing, and that
  // failure is logged.
  std::filesystem::create_directories(options.stateFile->parent_path(), ignored);
  Error error;
  if (!platform.services.files->writeFileAtomically(*options.stateFile, windowState.toJson(),
                                                    Durability::Durable, &error))
    logf("Cannot keep the window's state in %s: %s", options.stateFile->c_str(),
         error.description.c_str());
}

// Waits in three steps: for a finished load, for the ready event, and for a quiet period. Each is
// bounded, and running out of time does not make it fail: the snapshot is then taken of what is
// there. It returns false only when the window was closed.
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
        // Open calls and queued work push the start of the quiet period forward at each check. If
        // the last of them ends at 1000 ms, the page counts as settled from 1300 ms on, unless new
        // traffic comes first. A call that is never answered is cut off by settleTimeout.
        if (!issued.empty() || hasWorkInFlight(platform.services)) lastTraffic = now;
        return windowClosed || now - lastTraffic >= kQuietPeriod;
      },
      options.settleTimeout);
  return !windowClosed;
}

WebKitApplication::WebKitApplication(LinuxPlatform& platform, WebKitApplicationOptions options)
    : impl_(std::make_shared<Impl>(platform, std::move(options))) {}

// Ends the window here and now, even if someone still holds the Impl, so no signal handler runs
// after the application object is gone.
WebKitApplication::~WebKitApplication() { impl_->shutdown(); }

bool WebKitApplication::initializeToolkit() {
  // Only success is remembered: after a failure the next call tries again, for instance once a
  // display has been set up.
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

// With a screenshot asked for, the result is the exit code: 0 when the file was written, 1 when
// the window closed early or the snapshot failed. Without one it runs the loop until the window
// closes.
int WebKitApplication::run() {
  if (impl_->options.screenshot) {
    if (!impl_->waitUntilSettled()) return 1;
    const bool written = snapshotToPNG(*impl_->options.screenshot);
    close();
    return written ? 0 : 1;
  }
  // If the window closed before this point, its call to quit() has already been made and nothing
  // would end the loop any more, so it is not started.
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
  // Shared between this function and the callback. If the wait below times out and the function
  // returns, the callback still finds valid memory, and the last owner destroys the surface.
  auto state = std::make_shared<Snapshot>();
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the heap-allocated shared_ptr, so the callback's share is dropped when it
        // returns.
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
  // A bare file name has no parent and needs no folder. An error here is ignored, because the
  // write then fails and says so.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  const cairo_status_t status = cairo_surface_write_to_png(state->surface, path.c_str());
  if (status != CAIRO_STATUS_SUCCESS) {
    logf("Cannot write %s: %s", path.c_str(), cairo_status_to_string(status));
    return false;
  }
  return true;
}

// Takes the geometry while the window is still realized. A second call does nothing, since the
// window pointer is null by then.
void WebKitApplication::close() {
  impl_->recordGeometry();
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

bool WebKitApplication::perform(WindowAction action) { return impl_->perform(action); }

// Builds a key press and feeds it to GTK's event dispatch, so it takes the path of a real key: the
// window's handler first, then the page. True means that it was sent, not that anything reacted to
// it.
bool WebKitApplication::sendKeyPress(unsigned keyval, unsigned modifiers) {
  if (impl_->window == nullptr) return false;
  GdkWindow* surface = gtk_widget_get_window(impl_->window);
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops the event's reference to its window, so one has to be added here.
  event->key.window = GDK_WINDOW(g_object_ref(surface));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.state = modifiers;
  // Finds a physical key that produces `keyval` and uses the first match. With no match the event
  // keeps a key code of zero.
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(surface)),
                                        keyval, &keys, &count) &&
      count > 0)
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  gdk_event_set_device(
      event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(surface))));
  gtk_main_do_event(event);
  gdk_event_free(event);
  return true;
}

// Sends one wheel notch to the web view. With Ctrl among the modifiers it reaches the zoom handler
// in present(); otherwise the page scrolls.
bool WebKitApplication::sendScroll(bool up, unsigned modifiers) {
  if (impl_->view == nullptr) return false;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(impl_->view));
  GdkEvent* event = gdk_event_new(GDK_SCROLL);
  event->scroll.window = GDK_WINDOW(g_object_ref(surface));
  event->scroll.send_event = TRUE;
  event->scroll.time = GDK_CURRENT_TIME;
  event->scroll.direction = up ? GDK_SCROLL_UP : GDK_SCROLL_DOWN;
  event->scroll.state = modifiers;
  event->scroll.x = 10;
  event->scroll.y = 10;
  gdk_event_set_device(
      event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface))));
  gtk_main_do_event(event);
  gdk_event_free(event);
  return true;
}

std::string WebKitApplication::windowTitle() const {
  if (impl_->window == nullptr) return {};
  const gchar* title = gtk_window_get_title(GTK_WINDOW(impl_->window));
  return title ? title : "";
}

PixelRect WebKitApplication::windowFrame() const {
  PixelRect frame;
  if (impl_->window == nullptr) return frame;
  gtk_window_get_position(GTK_WINDOW(impl_->window), &frame.x, &frame.y);
  gtk_window_get_size(GTK_WINDOW(impl_->window), &frame.width, &frame.height);
  return frame;
}

bool WebKitApplication::isMaximized() const {
  return impl_->window != nullptr && gtk_window_is_maximized(GTK_WINDOW(impl_->window));
}

// Zero means that there is no view; setZoom's values come from clampZoom.
double WebKitApplication::zoomLevel() const {
  return impl_->view ? webkit_web_view_get_zoom_level(impl_->view) : 0;
}

void WebKitApplication::resizeWindow(int width, int height) {
  if (impl_->window) gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

void WebKitApplication::moveWindow(int x, int y) {
  if (impl_->window) gtk_window_move(GTK_WINDOW(impl_->window), x, y);
}

void WebKitApplication::maximizeWindow() {
  if (impl_->window) gtk_window_maximize(GTK_WINDOW(impl_->window));
}

std::shared_ptr<WebKitPageView> WebKitApplication::pageView() const { return impl_->pageView; }

int WebKitApplication::finishedLoads() const { return impl_->finishedLoads; }

int WebKitApplication::readyEvents() const { return impl_->readyEvents; }

// Counts calls without a final answer, including those that have sent answers but keep their
// callback.
std::size_t WebKitApplication::callsInFlight() const { return impl_->issued.size(); }

// May be called before present(), as the content manager is made on demand. The handler lives on
// the heap and belongs to the signal connection, which deletes it on disconnect. A value without a
// JSON form reaches it as "null".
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

// Like addScriptMessageHandler, but the handler's return value settles the page's promise at once,
// inside the signal. It therefore has to have its answer ready when it returns; nothing is kept in
// `issued`.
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
        // Tells WebKit that the message was handled and the reply given.
        return TRUE;
      }),
      new Handler(std::move(handler)),
      [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); });
  webkit_user_content_manager_register_script_message_handler_with_reply(impl_->contentManager,
                                                                         name.c_str(), nullptr);
  impl_->extraHandlerNames.push_back(name);
}

}  // namespace vantrel::platform
