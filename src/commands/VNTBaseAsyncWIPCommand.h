#pragma once

#include <memory>

#include "platform/Container.h"
#include "platform/Context.h"
#include "webservice/VNTBaseWebServiceRequestDelegate.h"

namespace vantrel {

class VNTBaseAsyncWIPCommand;

// Told when a running command has sent its final answer.
class VNTAsyncWIPCommandDelegate {
 public:
  virtual ~VNTAsyncWIPCommandDelegate() = default;
  virtual void asyncWIPCommandDidComplete(VNTBaseAsyncWIPCommand& command) = 0;
};

// A bridge call that cannot answer at once: it keeps the call and the
// container's command delegate, runs its work (as a rule one web service
// request, of which it is the delegate), sends one answer, and then, one
// main-queue turn later, tells its delegate (the bridge plug-in) that it is
// done. Main thread only.
class VNTBaseAsyncWIPCommand : public VNTBaseWebServiceRequestDelegate,
                               public std::enable_shared_from_this<VNTBaseAsyncWIPCommand> {
 public:
  VNTBaseAsyncWIPCommand(platform::InvokedCommand command,
                         std::shared_ptr<platform::CommandDelegate> commandDelegate);
  ~VNTBaseAsyncWIPCommand() override = default;

  // Begins the work. Every concrete command overrides it.
  virtual void start();
  virtual void save() {}
  virtual void saveData(bool /*save*/, bool /*send*/) {}

  // Sends `result` for the call. Unless it is an intermediate answer (a
  // message with "count" and "trackingDataList", or with "trackingHash"),
  // the delegate is told on a later main-queue turn.
  virtual void completeWithResult(platform::PluginResult result);

  // Ends a command whose last answer was an intermediate one: the delegate
  // is told on a later main-queue turn, as after a final answer, and nothing
  // more is sent.
  void completeWithoutResult();

  // Request callbacks: the finish callback is every command's own; the
  // failures answer a failure envelope with the error's description.
  void connectionDidFinishLoadingWithResponse(
      const std::shared_ptr<VNTWebServiceResponse>& response,
      VNTBaseWebServiceRequest& sender) override;
  void connectionDidFailAfterRetryingWithError(const Error& error,
                                               VNTBaseWebServiceRequest& sender) override;
  void connectionDidFailAfterRetryingSendLocalEditionsWithError(
      const Error& error, VNTBaseWebServiceRequest& sender) override;

  const platform::InvokedCommand& command() const { return command_; }
  const std::shared_ptr<platform::CommandDelegate>& commandDelegate() const {
    return commandDelegate_;
  }
  std::shared_ptr<VNTAsyncWIPCommandDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<VNTAsyncWIPCommandDelegate> delegate) {
    delegate_ = std::move(delegate);
  }

 private:
  platform::InvokedCommand command_;
  std::shared_ptr<platform::CommandDelegate> commandDelegate_;
  std::weak_ptr<VNTAsyncWIPCommandDelegate> delegate_;
  // Keeps the host waiting while the command runs.
  ActivityToken activity_;
};

}  // namespace vantrel
