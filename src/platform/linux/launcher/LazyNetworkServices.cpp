// vantrel-shell's network services: stand-ins that load the real ones from
// a module on first use (see NetworkServices.h).

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Log.h"
#include "platform/linux/base/LoadableModule.h"
#include "platform/linux/base/NetworkServices.h"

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

// The real services, made the first time one is needed (any thread: the
// unzipper and the URL rule may be used from any); null members when the
// module is missing (said once in the log).
class RealServices {
 public:
  RealServices(std::shared_ptr<MainQueue> mainQueue, ActivityCounter activity)
      : mainQueue_(std::move(mainQueue)), activity_(std::move(activity)) {}

  // Callers that arrive while another thread is making the services wait in call_once, so nobody
  // sees `services_` half filled. The reference is good for as long as this object lives.
  const NetworkServices& get() {
    std::call_once(once_, [this] {
      const auto& module = networkModule();
      if (module.makeServices)
        module.makeServices(mainQueue_, activity_, &services_);
      else
        logf("%s", module.failure.c_str());
      // Set last, and also after a failed load: whoever reads true can call get() without causing
      // the module to load.
      made_ = true;
    });
    return services_;
  }
  bool made() const { return made_; }
  MainQueue& mainQueue() const { return *mainQueue_; }
  Error failure() const { return {kUrlErrorDomain, kUrlErrorUnknown, networkModule().failure}; }

 private:
  std::shared_ptr<MainQueue> mainQueue_;
  ActivityCounter activity_;
  NetworkServices services_;
  std::once_flag once_;
  std::atomic<bool> made_ = false;
};

// The handle given out when there is no real loader. It carries just the cancel flag, which the
// posted failure reads before it calls the delegate.
class NoTransfer final : public UrlTransfer {
 public:
  void cancel() override { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  bool cancelled_ = false;
};

class LazyUrlLoader final : public UrlLoader {
 public:
  explicit LazyUrlLoader(std::shared_ptr<RealServices> real) : real_(std::move(real)) {}

  std::shared_ptr<UrlTransfer> start(const HttpRequest& request,
                                     std::shared_ptr<UrlTransferDelegate> delegate) override {
    if (const auto& loader = real_->get().urlLoader) return loader->start(request, delegate);
    auto transfer = std::make_shared<NoTransfer>();
    // Goes through the main queue instead of calling the delegate here, so the caller holds the
    // handle first and can still cancel the failure.
    real_->mainQueue().post([transfer, delegate, error = real_->failure()] {
      if (!transfer->cancelled()) delegate->didFailWithError(error);
    });
    return transfer;
  }

  // Nothing started means nothing in flight: asking must not load the module.
  std::size_t activeTransferCount() const override {
    const auto& loader = real_->made() ? real_->get().urlLoader : nullptr;
    return loader ? loader->activeTransferCount() : 0;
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
    if (const auto& unzipper = real_->get().unzipper)
      return unzipper->unzipInBackground(archive, destination, std::move(done));
    // `done` is still called when the module is missing, with the load failure as its error, so a
    // caller waiting for the answer is not left hanging.
    real_->mainQueue().post(
        [done = std::move(done), error = real_->failure()] { done(std::optional<Error>(error)); });
  }

 private:
  std::shared_ptr<RealServices> real_;
};

class LazyReachability final : public Reachability {
 public:
  explicit LazyReachability(std::shared_ptr<RealServices> real) : real_(std::move(real)) {}

  void checkServer(const std::string& url, std::chrono::milliseconds timeout,
                   std::function<void(bool reachable)> done) override {
    if (const auto& reachability = real_->get().reachability)
      return reachability->checkServer(url, timeout, std::move(done));
    // Without the module a server counts as unreachable; the reason is found only in the log.
    real_->mainQueue().post([done = std::move(done)] { done(false); });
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
