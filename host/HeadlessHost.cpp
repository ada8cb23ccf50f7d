/*
 * Runs the application without a window, driven by lines on a file descriptor. run() feeds each
 * line to handleLine(), which starts a page load or hands a call to the root view controller, so
 * presentRootViewController() must have come first. Answers, scripts to evaluate and errors all go
 * through one JsonLineWriter, whose queue keeps them in order. When the input ends, the loop runs
 * on until no work is in flight or the linger time is over.
 */
#include "host/HeadlessHost.h"

#include "editions/VNTFileManagement.h"
#include "platform/FileURL.h"
#include "platform/JsonText.h"
#include "platform/linux/base/LineReader.h"

namespace vantrel::host {

namespace {

// A line is one call and its arguments, which the web application keeps
// small. Without a bound, one endless line would take all memory before it
// could be refused; longer lines are answered with an error and dropped as
// they arrive.
constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

// An answer's line: {"id", "status", "message"[, "keepCallback"]}. The
// message is escaped here rather than through a JSON value, which would
// copy it first and escape it several times slower.
std::string answerLine(const std::string& callbackId, const platform::PluginResult& result) {
  std::string line = "{\"id\":";
  platform::appendJsonString(line, callbackId);
  line += ",\"status\":";
  platform::appendJsonString(line, platform::statusName(result.status));
  line += ",\"message\":";
  // These two statuses have a shape of their own: a missing message becomes "" rather than null,
  // and "keepCallback" is left out.
  if (result.status == platform::CommandStatus::InvalidAction ||
      result.status == platform::CommandStatus::ClassNotFound) {
    platform::appendJsonString(line, result.message.value_or(""));
    return line + "}";
  }
  if (result.message) {
    platform::appendJsonString(line, *result.message);
  } else {
    line += "null";
  }
  line += result.keepCallback ? ",\"keepCallback\":true}" : ",\"keepCallback\":false}";
  return line;
}

}  // namespace

using nlohmann::ordered_json;

// The thread starts at once and uses the mutex, the queue and `closing_`, so `thread_` has to stay
// the last member declared.
JsonLineWriter::JsonLineWriter(std::FILE* stream)
    : stream_(stream), thread_([this] { writeLines(); }) {}

// Setting `closing_` under the lock keeps the thread from missing it between testing its condition
// and falling asleep. The join returns once the queue is empty.
JsonLineWriter::~JsonLineWriter() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void JsonLineWriter::write(ordered_json line) {
  // Bytes that are not UTF-8 are replaced, since dump() would otherwise throw, and an exception
  // leaving the writer's thread ends the process.
  writeComposed([line = std::move(line)] {
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
}

void JsonLineWriter::writeComposed(std::function<std::string()> compose) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(compose));
  }
  queued_.notify_one();
}

void JsonLineWriter::writeLines() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return closing_ || !lines_.empty(); });
    // The wait ends with an empty queue only when closing, so lines still queued at that point are
    // written before the thread returns.
    if (lines_.empty()) return;
    const auto compose = std::move(lines_.front());
    lines_.pop_front();
    // Composing and writing happen without the lock, so a caller can queue more while the stream
    // blocks. The order holds because this thread alone takes lines out.
    lock.unlock();
    const std::string text = compose();
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fputc('\n', stream_);
    std::fflush(stream_);
    lock.lock();
  }
}

// Stands in for a real view: a script is reported as an "eval" line and not run. The URL changes
// when a load finishes, so until then currentURL() gives the page before.
class HeadlessApplication::WebView final : public platform::WebView {
 public:
  explicit WebView(JsonLineWriter& writer) : writer_(writer) {}
  std::string currentURL() const override { return url_; }
  void evaluateJavaScript(const std::string& script) override { writer_.write({{"eval", script}}); }
  void setURL(std::string url) { url_ = std::move(url); }

 private:
  JsonLineWriter& writer_;
  std::string url_;
};

class HeadlessApplication::Delegate final : public platform::CommandDelegate {
 public:
  explicit Delegate(JsonLineWriter& writer) : writer_(writer) {}
  void sendPluginResult(platform::PluginResult result, const std::string& callbackId) override {
    // The result moves into the closure, so that escaping a long message costs the writer's thread
    // and not the caller. std::function needs a closure that can be copied, so PluginResult must
    // stay copyable.
    writer_.writeComposed(
        [callbackId, result = std::move(result)] { return answerLine(callbackId, result); });
  }

 private:
  JsonLineWriter& writer_;
};

// `writer_` is declared before the view and the delegate, which keep references to it; neither may
// be used once the application is gone.
HeadlessApplication::HeadlessApplication(platform::LinuxPlatform& platform,
                                         std::chrono::milliseconds linger, int inputFd,
                                         std::FILE* output)
    : platform_(platform),
      linger_(linger),
      inputFd_(inputFd),
      writer_(output),
      webView_(std::make_shared<WebView>(writer_)),
      delegate_(std::make_shared<Delegate>(writer_)) {}

HeadlessApplication::~HeadlessApplication() = default;

bool HeadlessApplication::presentRootViewController(
    const std::shared_ptr<platform::ViewController>& controller) {
  controller_ = controller;
  controller_->setWebView(webView_);
  // The window fills the screen, as on a phone.
  platform_.device->setFirstWindowFrame(platform_.device->mainScreenBounds());
  load(controller_->startPageURL());
  controller_->viewDidLoad();
  return true;
}

void HeadlessApplication::load(const std::string& url) {
  // Calls on the lines that follow come from this page, even before its
  // load has finished.
  pageURL_ = url;
  // The load finishes on a later turn, as a real view's would: observers
  // that subscribe in viewDidLoad see it.
  platform_.loop->post([this, url] {
    // The URL is set before the notification, so that an observer asking the view for it gets the
    // new page.
    webView_->setURL(url);
    platform_.services.notifications->post(
        {platform::kPageDidLoadNotification, std::shared_ptr<platform::WebView>(webView_)});
  });
}

// A refused line is answered with an "error" line and has no other effect; the lines after it are
// handled as usual. A blank line gets no answer.
void HeadlessApplication::handleLine(const std::string& line) {
  if (line.find_first_not_of(" \t") == std::string::npos) return;
  const auto reject = [&](const std::string& what) { writer_.write({{"error", what}}); };
  std::string why;
  auto parsed = platform::parseJsonText(line, &why);
  if (!parsed) return reject("not JSON: " + why);
  nlohmann::json input = std::move(*parsed);
  if (!input.is_object()) return reject("a line must be a JSON object");

  // "load" wins: a line that also holds "id" and "action" is still a page load.
  if (input.contains("load")) {
    if (!input["load"].is_string()) return reject("\"load\" must be a string");
    const std::string target = input["load"];
    std::optional<std::filesystem::path> page;
    if (target.rfind("file:", 0) == 0) {
      page = pathFromFileURL(target);
      if (!page) return reject("\"load\" is not an absolute file URL: " + target);
    } else {
      // Anything without the "file:" prefix is a path under the data directory: "index.html" is
      // sought there. An absolute path replaces the directory, as the path operator does.
      page = VNTFileManagement::applicationDataDirectory() / target;
    }
    if (!platform_.services.files->exists(*page))
      return reject("cannot load " + target + ": no such file");
    return load(fileURLString(*page, false));
  }

  if (!input.contains("id") || !input["id"].is_string())
    return reject("a call needs a string \"id\"");
  if (!input.contains("action") || !input["action"].is_string())
    return reject("a call needs a string \"action\"");
  platform::InvokedCommand command;
  command.callbackId = input["id"];
  command.methodName = input["action"];
  command.className = "WIPPlugin";
  if (input.contains("service")) {
    if (!input["service"].is_string()) return reject("\"service\" must be a string");
    command.className = input["service"];
  }
  if (input.contains("args")) {
    if (!input["args"].is_array()) return reject("\"args\" must be an array");
    command.arguments = input["args"];
  }
  // The page asked for last, not the view's currentURL(), which lags until the load's task has
  // run.
  command.pageURL = pageURL_;
  controller_->execute(command, delegate_);
}

int HeadlessApplication::run() {
  // The reader lives on this stack frame, so it exists for as long as the loop runs. Refused lines
  // do not change the exit code, which is 0.
  platform::LineReader reader(
      inputFd_, kMaxLineBytes, [this](const std::string& line) { handleLine(line); },
      [this](std::size_t length) {
        writer_.write({{"error", "the line is " + std::to_string(length) +
                                     " bytes long; a line may have at most " +
                                     std::to_string(kMaxLineBytes)}});
      },
      [this] { onInputClosed(); });
  platform_.loop->run();
  return 0;
}

void HeadlessApplication::onInputClosed() {
  inputClosed_ = true;
  finishWhenIdle();
}

// The linger time counts from the end of the input. With 20 ms and a look about every 5 ms, work
// still in flight is given up after some four looks.
void HeadlessApplication::finishWhenIdle() {
  // Checked from a task of its own, so that work queued by the last line
  // counts as in flight.
  const auto deadline = std::chrono::steady_clock::now() + linger_;
  // The function reposts itself through a weak pointer, since a strong one would make it own
  // itself and never be freed. `finishCheck_` holds the owning pointer; without it lock() would
  // fail after this method returns, and the checks would stop before the loop had been told to
  // quit.
  auto check = std::make_shared<std::function<void()>>();
  *check = [this, deadline, weakCheck = std::weak_ptr(check)] {
    auto& context = Context::current();
    // Tested before the deadline, so an idle application quits without the log line even when the
    // linger time is zero.
    if (!context.isBusy()) return platform_.loop->quit();
    if (std::chrono::steady_clock::now() >= deadline) {
      logf("Gave up waiting for work in flight after %lld ms.",
           static_cast<long long>(linger_.count()));
      return platform_.loop->quit();
    }
    if (auto again = weakCheck.lock())
      platform_.loop->postDelayed(std::chrono::milliseconds(5), *again);
  };
  platform_.loop->post(*check);
  finishCheck_ = check;
}

}  // namespace vantrel::host
