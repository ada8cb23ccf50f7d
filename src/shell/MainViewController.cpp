/*
 * Prepares stored state at launch, then connects native events to the page by injecting scripts.
 * The launch steps run once, in a fixed order, and share the preferences store: the install step
 * may clear the values that the current-app record is built from. Later work comes through three
 * notification subscriptions held as members, for upload outcomes, page loads and changes of
 * server. Values that go into a script are first turned into script literals or limited to
 * identifiers.
 */
#include "shell/MainViewController.h"

#include "bridge/PageAccess.h"
#include "bridge/WIPPlugin.h"
#include "commands/VNTAuthenticationManager.h"
#include "common/AppPreferences.h"
#include "common/PackagedSettings.h"
#include "downloads/VNTDownloadManager.h"
#include "editions/VNTFileManagement.h"
#include "platform/Context.h"
#include "platform/FileURL.h"
#include "shell/ContainerSettings.h"
#include "shell/VersionComparison.h"

namespace vantrel {

namespace {

using nlohmann::json;

constexpr const char* kVersionKey = "vn_app_version_number";
constexpr const char* kBuildKey = "vn_app_build_number";
constexpr const char* kFrameworkVersionKey = "vn_framework_version";
constexpr const char* kStartPage = "maintenance.html";
constexpr const char* kTrackingEvent = "vnDataTrackingSent";

// A value of the package's information dictionary counts as later only when
// it is there; a stored value that is absent is earlier than anything.
bool isLater(const std::optional<std::string>& packaged, const std::optional<std::string>& stored) {
  if (!packaged) return false;
  if (!stored) return true;
  return isLaterVersion(*packaged, *stored);
}

// JSON text that is also a safe script expression: non-ASCII is escaped, so
// U+2028 and U+2029 (line breaks to a script parser) never appear raw, and
// "</" cannot close an enclosing script element.
std::string scriptLiteral(const json& value) {
  // The fourth argument's handler replaces invalid UTF-8 instead of throwing, so damaged text
  // still gives a usable literal.
  std::string text = value.dump(-1, ' ', true, json::error_handler_t::replace);
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In JSON text "</" can occur only inside a string, where "\/" is another spelling of "/". The
    // script therefore reads the same value: "</b>" is written as "<\/b>" and still means "</b>".
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
      safe += "<\\/";
      ++i;
    } else {
      safe += text[i];
    }
  }
  return safe;
}

}  // namespace

std::shared_ptr<MainViewController> MainViewController::create() {
  // The launch can't run inside the constructor: it calls weak_from_this, which is empty until a
  // shared_ptr owns the object.
  std::shared_ptr<MainViewController> controller(new MainViewController());
  controller->launch();
  return controller;
}

void MainViewController::launch() {
  VNTAuthenticationManager::migrateTokenFromPreferences();
  setupUserDetails();

  const fs::path legacy =
      VNTFileManagement::applicationLibraryDirectory() / "VantrelViewerEditions";
  if (files().removeItem(legacy, nullptr)) logf("Legacy directory deleted");

  // Comes before the current-app record is written. When a new package is recorded, this step
  // removes the default app and launch page, so writeCurrentAppRecord then finds no app and leaves
  // the earlier record alone.
  runInstallStepIfNeeded();
  VNTDownloadManager::reconcileLibrary();
  writeCurrentAppRecord();

  setWwwFolderName(fileURLString(VNTFileManagement::applicationDataDirectory(), true));
  setCoreFilesFolder(VNTFileManagement::coreFilesDirectory());
  setStartPage(kStartPage);

  // The controller holds the subscription, so the callback takes a weak pointer; a strong one
  // could keep the controller alive through its own member.
  std::weak_ptr<MainViewController> weak = weak_from_this();
  uploadSubscription_ = notifications().addObserver(kStoreDataSuccessfullyUploadedNotification,
                                                    [weak](const platform::Notification& note) {
                                                      if (auto self = weak.lock())
                                                        self->receiveNotification(note);
                                                    });
}

void MainViewController::setupUserDetails() {
  std::string failure;
  const auto settings = PackagedSettings::read(&failure);
  if (!settings) logf("Packaged settings unreadable: %s", failure.c_str());
  // Set before the early return below, so the flag has a value even when the settings could not be
  // read. writeCurrentAppRecord passes it on later.
  setIsLegacy(PackagedSettings::legacyFlag(settings));
  if (!settings || !settings->is_object()) return;
  const auto mode = settings->find("application_mode");
  if (mode == settings->end() || *mode != "external") return;
  const auto user = settings->find("user");
  if (user == settings->end() || !user->is_object()) {
    logf("Packaged settings are in external mode without a user object; no user details stored.");
    return;
  }
  Error error;
  if (!preferences().setValue(kUserDetailsPreference, user->dump(2), &error))
    logf("Could not store the user details: %s", error.description.c_str());
}

void MainViewController::runInstallStepIfNeeded() {
  auto& prefs = preferences();
  const auto version = bundle().infoString("CFBundleShortVersionString");
  const auto build = bundle().infoString("CFBundleVersion");
  // Either number is enough: an unchanged version with a later build still installs. On a first
  // launch nothing is stored, so any packaged value counts as later.
  const bool newOrUpdated =
      isLater(version, prefs.string(kVersionKey)) || isLater(build, prefs.string(kBuildKey));
  if (!newOrUpdated) return;
  if (!VNTFileManagement::createDataDirectory() || !VNTFileManagement::copyAcrossCoreFiles())
    return;  // nothing recorded: the next launch repeats the install step
  // A write that fails leaves the old version behind, so the next launch
  // repeats the install step.
  Error error;
  // The chain stops at the first failed write, so `error` describes that one. A value the package
  // lacks is skipped and counts as done.
  const bool recorded = (!version || prefs.setValue(kVersionKey, *version, &error)) &&
                        (!build || prefs.setValue(kBuildKey, *build, &error)) &&
                        prefs.setValue(kFrameworkVersionKey, json{{"version", false}}, &error) &&
                        prefs.removeValues({kLaunchPagePreference, kDefaultAppPreference}, &error);
  if (!recorded) logf("Could not record the installed version: %s", error.description.c_str());
}

void MainViewController::writeCurrentAppRecord() {
  auto& prefs = preferences();
  const auto app = prefs.value(kDefaultAppPreference);
  if (!app) return;
  // Read only once a default app is known; having no default app is an ordinary case and is not
  // logged.
  const auto page = prefs.value(kLaunchPagePreference);
  if (!page) {
    // A record without its start page would send the web application to a
    // page it never chose; the earlier record stays.
    logf("Default app set without a launch page; current app record left unchanged.");
    return;
  }
  Error error;
  if (!storeCurrentAppRecord(*app, *page, isLegacy(), CurrentAppRecordForm::launch, &error))
    logf("Could not store the current app record: %s", error.description.c_str());
}

void MainViewController::viewDidLoad() {
  std::weak_ptr<MainViewController> weak = weak_from_this();
  pageLoadSubscription_ = notifications().addObserver(platform::kPageDidLoadNotification,
                                                      [weak](const platform::Notification& note) {
                                                        if (auto self = weak.lock())
                                                          self->pageDidLoadNotification(note);
                                                      });
  const auto tellOrigins = [weak] {
    auto self = weak.lock();
    // The web view is tested on each call, since the callback may run at a time when there is
    // none.
    if (self && self->webView())
      self->webView()->setEditionPageOrigins(PageAccess::editionPageOrigins());
  };
  serverSubscription_ =
      notifications().addObserver(kWebserviceURLDidChangeNotification,
                                  [tellOrigins](const platform::Notification&) { tellOrigins(); });
  // The notification tells only of later changes, so the present origins are handed over once
  // here.
  tellOrigins();
}

void MainViewController::pageDidLoadNotification(const platform::Notification& notification) {
  // The pointer form of any_cast gives null for another type instead of throwing. The sender must
  // store exactly a shared_ptr to WebView.
  const auto* view = std::any_cast<std::shared_ptr<platform::WebView>>(&notification.object);
  if (view == nullptr || !*view) return;
  const std::string lastComponent = lastPathComponentOfURL((*view)->currentURL());
  // The text may stand anywhere in the last component, so both "page_12.html" and "my_page_1.html"
  // count as edition pages.
  if (lastComponent.find("page_") != std::string::npos) {
    const auto script = bundle().pathForResource("link_override", "js", "www");
    const auto text = script ? files().readFile(*script, nullptr) : std::nullopt;
    if (!text) {
      logf("The package has no readable www/link_override.js; nothing injected.");
      return;
    }
    (*view)->evaluateJavaScript(*text);
    return;
  }
  // Both names go into the script unescaped, which works because fromBundle lets through only
  // identifiers. The script waits for the ready event before it calls exec, as the bridge object
  // may not be usable earlier.
  const auto settings = ContainerSettings::fromBundle();
  (*view)->evaluateJavaScript("document.addEventListener('" + settings.readyEventName +
                              "', function () { " + settings.bridgeObjectName +
                              ".exec(function () {}, function () {}, 'NativePageTransitions', "
                              "'executePendingTransition', []); }, false);");
}

void MainViewController::receiveNotification(const platform::Notification& notification) {
  const auto* detail = std::any_cast<json>(&notification.object);
  if (detail == nullptr || !detail->is_object() || !webView()) return;
  // The page is given a string whatever the type: a status of 404 is sent as "404", and a missing
  // one as an empty string. A missing response is sent as null.
  const json status = detail->value("status", json(""));
  const json response = detail->contains("response") ? detail->at("response") : json(nullptr);
  webView()->evaluateJavaScript(
      "var event = new CustomEvent('" + std::string(kTrackingEvent) +
      "',{detail: {status: " + scriptLiteral(status.is_string() ? status : json(status.dump())) +
      ",response: " + scriptLiteral(response) +
      "},bubbles: true,cancelable: true});document.dispatchEvent(event);");
}

}  // namespace vantrel
