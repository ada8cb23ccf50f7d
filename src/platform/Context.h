#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "platform/Activity.h"
#include "platform/BackgroundQueue.h"
#include "platform/Bundle.h"
#include "platform/Device.h"
#include "platform/Export.h"
#include "platform/FileSystem.h"
#include "platform/Integrity.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "platform/PropertyList.h"
#include "platform/RandomSource.h"
#include "platform/Reachability.h"
#include "platform/SecretStore.h"
#include "platform/TextCase.h"
#include "platform/Unzipper.h"
#include "platform/UrlLoader.h"

namespace vantrel {

// The operating-system services the core runs on.
struct PlatformServices {
  std::shared_ptr<platform::Log> log;
  std::shared_ptr<platform::MainQueue> mainQueue;
  std::shared_ptr<platform::MainLoop> mainLoop;
  std::shared_ptr<platform::NotificationCenter> notifications;
  std::shared_ptr<platform::Preferences> preferences;
  std::shared_ptr<platform::FileSystem> files;
  std::shared_ptr<platform::Bundle> bundle;
  std::shared_ptr<platform::Device> device;
  std::shared_ptr<platform::Unzipper> unzipper;
  std::shared_ptr<platform::BackgroundQueue> background;
  std::shared_ptr<platform::SecretStore> secrets;
  std::shared_ptr<platform::UrlLoader> urlLoader;
  std::shared_ptr<platform::Reachability> reachability;
  std::shared_ptr<platform::RandomSource> random;
  std::shared_ptr<platform::Integrity> integrity;
  std::shared_ptr<platform::TextCase> textCase;
  std::shared_ptr<platform::plist::XmlConverter> xmlPropertyLists;
  // The count of work in flight, shared with the services that start work.
  ActivityCounter activity;
};

// Work in flight: live activity tokens plus queued and delayed tasks.
inline bool hasWorkInFlight(const PlatformServices& services) {
  return services.activity.count() > 0 ||
         (services.mainQueue && services.mainQueue->pendingTaskCount() > 0);
}

// The process-wide context: the platform services and the shared instances
// (catalogue, download manager, authentication manager, variable store),
// each created on first use and kept while the context lives. Hosts install
// one at start; tests install a fresh one per case.
class VANTREL_EXPORT Context {
 public:
  explicit Context(PlatformServices services) : services_(std::move(services)) {}

  // The installed context. Installing one is the host's first step.
  static Context& current();
  static void install(std::shared_ptr<Context> context);
  // Whether a context is installed: for platform code that also runs
  // without one (loaders made by tests), where current() would throw.
  static bool isInstalled();

  const PlatformServices& platform() const { return services_; }

  // Marks work in flight for as long as the token lives.
  ActivityToken beginActivity() { return services_.activity.begin(); }
  // Work in flight: live activity tokens plus queued and delayed tasks.
  bool isBusy() const { return hasWorkInFlight(services_); }

  // The shared instance of T, made with `T::makeShared()` on the first call,
  // exactly once even when first calls overlap.
  template <class T>
  std::shared_ptr<T> shared() {
    {
      std::lock_guard lock(mutex_);
      if (auto found = shared_.find(typeid(T)); found != shared_.end())
        return std::static_pointer_cast<T>(found->second);
    }
    // Made outside the lock: a constructor may ask for other shared instances.
    std::lock_guard creation(creationMutex_);
    {
      std::lock_guard lock(mutex_);
      if (auto found = shared_.find(typeid(T)); found != shared_.end())
        return std::static_pointer_cast<T>(found->second);
    }
    std::shared_ptr<T> made = T::makeShared();
    std::lock_guard lock(mutex_);
    shared_.emplace(typeid(T), made);
    return made;
  }

 private:
  PlatformServices services_;
  std::mutex mutex_;
  std::recursive_mutex creationMutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> shared_;
};

// Short ways to the current context's services.
inline platform::FileSystem& files() { return *Context::current().platform().files; }
inline platform::Preferences& preferences() { return *Context::current().platform().preferences; }
inline platform::Bundle& bundle() { return *Context::current().platform().bundle; }
inline platform::Device& device() { return *Context::current().platform().device; }
inline platform::SecretStore& secrets() { return *Context::current().platform().secrets; }
inline platform::MainQueue& mainQueue() { return *Context::current().platform().mainQueue; }
inline platform::BackgroundQueue& background() { return *Context::current().platform().background; }
inline platform::Reachability& reachability() {
  return *Context::current().platform().reachability;
}
inline platform::NotificationCenter& notifications() {
  return *Context::current().platform().notifications;
}
inline const platform::TextCase& textCase() { return *Context::current().platform().textCase; }
// Null where the platform reads binary property lists only.
inline const platform::plist::XmlConverter* xmlPropertyLists() {
  return Context::current().platform().xmlPropertyLists.get();
}

}  // namespace vantrel
