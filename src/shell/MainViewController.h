#pragma once

#include <memory>

#include "platform/Container.h"
#include "platform/Export.h"
#include "platform/NotificationCenter.h"
#include "tracking/TrackingNotifications.h"

namespace vantrel {

// The shell's main view controller. Constructing it is the launch: the
// packaged user details, the legacy folder, the install step of a new or
// updated package, the current-app record, the content folder and start
// page, and the subscription to upload outcomes, in that order. Main
// thread only.
class VANTREL_EXPORT MainViewController : public platform::ViewController,
                                          public std::enable_shared_from_this<MainViewController> {
 public:
  // Runs the launch sequence and answers the controller.
  static std::shared_ptr<MainViewController> create();

  bool isLegacy() const { return isLegacy_; }
  void setIsLegacy(bool legacy) { isLegacy_ = legacy; }

  // Reads the packaged settings: the legacy flag, and in external mode the
  // user details.
  void setupUserDetails();

  // Subscribes to page loads once the container has made the web view, and
  // tells the view what edition pages may request, again whenever the
  // chosen server changes.
  void viewDidLoad() override;

  // Injects the package's link-override script into edition pages and the
  // page-transition script into every other page.
  void pageDidLoadNotification(const platform::Notification& notification);

  // Dispatches "vnDataTrackingSent" into the current page. The object is a
  // JSON object {"status": "success" | "error", "response": <the server's
  // answer, or the failure's description>}.
  void receiveNotification(const platform::Notification& notification);

 private:
  MainViewController() = default;
  void launch();
  void runInstallStepIfNeeded();
  void writeCurrentAppRecord();

  bool isLegacy_ = false;
  platform::Subscription uploadSubscription_;
  platform::Subscription pageLoadSubscription_;
  platform::Subscription serverSubscription_;
};

}  // namespace vantrel
