// vantrel-shell's network services: stand-ins that load the real ones from
// a module on first use (see NetworkServices.h).

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "platform/linux/base/LoadableModule.h"
#include "platform/linux/base/NetworkServices.h"
#include "platform/linux/base/ThreadBackgroundQueue.h"

namespace vantrel::platform {

namespace {

// The module's entry, loaded once for the process; null when it cannot be
// loaded.
struct NetworkModule {
  NetworkServicesEntry makeServices = nullptr;
  // Empty while `makeServices` is set; otherwise the text that the log line and the callers'
  // errors carry.
  std::string failure;
};

// The static is initialised once even when several threads arrive together. A failed load is kept
// like a good one, so it is not tried again in this process.
const NetworkModule& networkModule() {
  static const NetworkModule module = [] {
    NetworkModule loaded;
    Error error;
    loaded.makeServices = reinterpret_cast<NetworkServicesEntry>(
        loadModuleEntry(shellModulePath(kNetworkModule), kNetworkServicesEntry, &error));
    if (!loaded.makeServices) loaded.failure = "no network services: " + error.description;
    return loaded;
  }();
  return module;
}

// The real services, made the first time one is needed. Loading the module
// maps and relocates two dozen libraries, milliseconds that a page's calls
// would wait for if the main loop did it: what starts work on the main
// thread (a transfer, an unpacking, a reachability check) goes on once the
// module has been loaded on a worker. A call that must answer at once (the
// URL rule, a synchronous unpacking) loads it where it is, any thread. Null
// members when the module is missing (said once in the log).
class RealServices {
 public:
  RealServices(const std::shared_ptr<MainQueue>& mainQueue, const ActivityCounter& activity)
      : mainQueue_(mainQueue), activity_(activity), loading_(mainQueue, activity) {}

  // Any thread.
  const NetworkServices& get() {
    std::call_once(once_, [this] {
      const auto& module = networkModule();
      if (module.makeServices)
        module.makeServices(mainQueue_, activity_, &services_);
      else
        logf("%s", module.failure.c_str());
      made_ = true;
    });
    return services_;
  }
  bool made() const { return made_; }
  // Made, and nothing asked for earlier still waits for them: what is asked
  // for now may use them at once. Main thread only.
  bool ready() const { return made_ && waiting_.empty(); }

  // Runs `use` with the services: at once when they are made, otherwise on
  // a later turn, once the module has been loaded off the main thread. Uses
  // run in the order asked for. Main thread only.
  void whenMade(std::function<void(const NetworkServices&)> use) {
    if (ready()) return use(services_);
    waiting_.push_back(std::move(use));
    if (waiting_.size() > 1) return;
    // The queue is ours: its answer never outlives this.
    loading_.run([] { networkModule(); },
                 [this] {
                   const auto& services = get();
                   for (auto& use : std::exchange(waiting_, {})) use(services);
                 });
  }

  MainQueue& mainQueue() const { return *mainQueue_; }
  Error failure() const { return {kUrlErrorDomain, kUrlErrorUnknown, networkModule().failure}; }

 private:
  std::shared_ptr<MainQueue> mainQueue_;
  ActivityCounter activity_;
  NetworkServices services_;
  std::once_flag once_;
  std::atomic<bool> made_ = false;
  std::vector<std::function<void(const NetworkServices&)>> waiting_;
  ThreadBackgroundQueue loading_;
};

// A transfer asked for before the module was loaded (or when it cannot be),
// started on the real loader once it is, unless cancelled first.
class PendingTransfer final : public UrlTransfer,
                              public std::enable_shared_from_this<PendingTransfer> {
 public:
  PendingTransfer(HttpRequest request, std::shared_ptr<UrlTransferDelegate> delegate)
      : request_(std::move(request)), delegate_(std::move(delegate)) {}

  void cancel() override {
    delegate_.reset();
    if (started_) started_->cancel();
  }
  bool waiting() const { return delegate_ != nullptr; }

  // Starts the request on `loader`; without one (no module), fails it on a
  // later turn with the module's failure.
  void startOn(const std::shared_ptr<UrlLoader>& loader, RealServices& real) {
    if (!delegate_) return;
    if (loader) {
      started_ = loader->start(request_, std::exchange(delegate_, nullptr));
      return;
    }
    real.mainQueue().post([self = shared_from_this(), error = real.failure()] {
      if (const auto delegate = std::exchange(self->delegate_, nullptr))
        delegate->didFailWithError(error);
    });
  }

 private:
  HttpRequest request_;
  std::shared_ptr<UrlTransferDelegate> delegate_;
  std::shared_ptr<UrlTransfer> started_;
};

class LazyUrlLoader final : public UrlLoader {
 public:
  explicit LazyUrlLoader(std::shared_ptr<RealServices> real) : real_(std::move(real)) {}
  // Transfers still waiting for the module go with the loader, as the real
  // loader's go with it.
  ~LazyUrlLoader() override {
    for (const auto& weak : pending_)
      if (const auto pending = weak.lock(); pending && pending->waiting()) pending->cancel();
  }

  std::shared_ptr<UrlTransfer> start(const HttpRequest& request,
                                     std::shared_ptr<UrlTransferDelegate> delegate) override {
    if (real_->ready())
      if (const auto& loader = real_->get().urlLoader) return loader->start(request, delegate);
    std::erase_if(pending_, [](const auto& weak) {
      const auto pending = weak.lock();
      return !pending || !pending->waiting();
    });
    auto pending = std::make_shared<PendingTransfer>(request, std::move(delegate));
    pending_.push_back(pending);
    real_->whenMade([pending, real = real_.get()](const NetworkServices& services) {
      pending->startOn(services.urlLoader, *real);
    });
    return pending;
  }

  // Nothing started means nothing in flight: asking must not load the module.
  std::size_t activeTransferCount() const override {
    const auto waiting = std::count_if(pending_.begin(), pending_.end(), [](const auto& weak) {
      const auto pending = weak.lock();
      return pending && pending->waiting();
    });
    const auto& loader = real_->made() ? real_->get().urlLoader : nullptr;
    return static_cast<std::size_t>(waiting) + (loader ? loader->activeTransferCount() : 0);
  }

  // Unlike activeTransferCount, this does load the module, as the rule itself lives in the real
  // loader. Without the module every URL is refused.
  bool isAllowed(std::string_view url, std::string* why) const override {
    if (const auto& loader = real_->get().urlLoader) return loader->isAllowed(url, why);
    if (why != nullptr) *why = networkModule().failure;
    return false;
  }

 private:
  std::shared_ptr<RealServices> real_;
  std::vector<std::weak_ptr<PendingTransfer>> pending_;
};

class LazyUnzipper final : public Unzipper {
 public:
  explicit LazyUnzipper(std::shared_ptr<RealServices> real) : real_(std::move(real)) {}

  bool unzip(const std::filesystem::path& archive, const std::filesystem::path& destination,
             Error* error) const override {
    if (const auto& unzipper = real_->get().unzipper)
      return unzipper->unzip(archive, destination, error);
    setError(error, real_->failure());
    return false;
  }

  std::optional<std::uint64_t> unpackedSize(const std::filesystem::path& archive,
                                            Error* error) const override {
    if (const auto& unzipper = real_->get().unzipper) return unzipper->unpackedSize(archive, error);
    setError(error, real_->failure());
    return std::nullopt;
  }

  void unzipInBackground(const std::filesystem::path& archive,
                         const std::filesystem::path& destination, UnzipDone done) override {
    real_->whenMade([archive, destination, done = std::move(done),
                     real = real_.get()](const NetworkServices& services) mutable {
      if (services.unzipper)
        return services.unzipper->unzipInBackground(archive, destination, std::move(done));
      real->mainQueue().post(
          [done = std::move(done), error = real->failure()] { done(std::optional<Error>(error)); });
    });
  }

 private:
  std::shared_ptr<RealServices> real_;
};

class LazyReachability final : public Reachability {
 public:
  explicit LazyReachability(std::shared_ptr<RealServices> real) : real_(std::move(real)) {}

  void checkServer(const std::string& url, std::chrono::milliseconds timeout,
                   std::function<void(bool reachable)> done) override {
    real_->whenMade([url, timeout, done = std::move(done),
                     real = real_.get()](const NetworkServices& services) mutable {
      if (services.reachability)
        return services.reachability->checkServer(url, timeout, std::move(done));
      real->mainQueue().post([done = std::move(done)] { done(false); });
    });
  }

 private:
  std::shared_ptr<RealServices> real_;
};

}  // namespace

NetworkServices loadNetworkServices(std::shared_ptr<MainQueue> mainQueue,
                                    ActivityCounter activity) {
  auto real = std::make_shared<RealServices>(std::move(mainQueue), std::move(activity));
  return {std::make_shared<LazyUrlLoader>(real), std::make_shared<LazyUnzipper>(real),
          std::make_shared<LazyReachability>(real)};
}

}  // namespace vantrel::platform
