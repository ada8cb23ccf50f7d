// The container's own plug-ins, called directly: every action and every
// refusal of the storage service, and the page-transition service.

#include <gtest/gtest.h>

#include "platform/Context.h"
#include "shell/NativeStoragePlugin.h"
#include "shell/PageTransitionsPlugin.h"
#include "support/TestPlatform.h"

namespace vantrel {
namespace {

using nlohmann::json;
using platform::CommandStatus;

// Keeps each answer together with its callback id, in order of arrival, so that run() can check
// both how many answers came and which call they belong to.
class RecordingDelegate final : public platform::CommandDelegate {
 public:
  void sendPluginResult(platform::PluginResult result, const std::string& callbackId) override {
    results.emplace_back(callbackId, result);
  }
  std::vector<std::pair<std::string, platform::PluginResult>> results;
};

class ContainerPluginsTest : public ::testing::Test {
 protected:
  // Only factories are registered here. A call therefore passes through the controller's lookup by
  // service name before it reaches a plug-in, and each test starts with a new controller.
  ContainerPluginsTest() {
    controller->registerPlugin(NativeStoragePlugin::kServiceName,
                               [] { return std::make_shared<NativeStoragePlugin>(); });
    controller->registerPlugin(PageTransitionsPlugin::kServiceName,
                               [] { return std::make_shared<PageTransitionsPlugin>(); });
  }

  // The one answer to a call, as (status, message).
  std::pair<CommandStatus, std::optional<std::string>> run(const std::string& service,
                                                           const std::string& action, json args) {
    // Each call has its own id, "c1", then "c2" and so on, so an answer sent under an earlier
    // call's id fails the comparison below.
    const std::string id = "c" + std::to_string(++calls);
    delegate->results.clear();
    controller->execute({id, service, action, std::move(args), {}}, delegate);
    // The count is taken as soon as execute returns, with no event loop turned, so a plug-in that
    // answered later would fail here.
    EXPECT_EQ(delegate->results.size(), 1u) << action;
    // EXPECT_EQ lets the test go on after a failure, so this return keeps the lines below from
    // reading an empty vector.
    if (delegate->results.empty()) return {CommandStatus::NoResult, std::nullopt};
    EXPECT_EQ(delegate->results[0].first, id);
    EXPECT_FALSE(delegate->results[0].second.keepCallback);
    return {delegate->results[0].second.status, delegate->results[0].second.message};
  }

  std::pair<CommandStatus, std::optional<std::string>> storage(const std::string& action,
                                                               json args) {
    return run(NativeStoragePlugin::kServiceName, action, std::move(args));
  }

  using Answer = std::pair<CommandStatus, std::optional<std::string>>;
  // With std::nullopt the answer has no message at all, which compares unequal to an empty
  // message.
  static Answer ok(std::optional<std::string> message) { return {CommandStatus::Ok, message}; }
  static Answer error(std::string message) { return {CommandStatus::Error, message}; }

  testing::TestPlatform platform;
  std::shared_ptr<platform::ViewController> controller =
      std::make_shared<platform::ViewController>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  int calls = 0;
};

TEST_F(ContainerPluginsTest, StorageKeepsJsonTypesInThePreferences) {
  // The value is a string that happens to hold JSON. It must stay a string, while the object under
  // "app" is stored as an object, although both are answered as text.
  EXPECT_EQ(storage("setItem", {"local_apps", R"([{"id":3}])"}), ok(R"([{"id":3}])"));
  EXPECT_EQ(storage("putString", {"vn_launch_page", "home"}), ok("home"));
  EXPECT_EQ(storage("setItem", {"app", {{"a", 1}, {"b", {true, nullptr}}}}),
            ok(R"({"a":1,"b":[true,null]})"));
  EXPECT_EQ(storage("setItem", {"count", 7}), ok("7"));

  EXPECT_EQ(preferences().value("local_apps"), json(R"([{"id":3}])"));
  EXPECT_EQ(preferences().value("vn_launch_page"), json("home"));
  EXPECT_EQ(preferences().value("app"), json::parse(R"({"a":1,"b":[true,null]})"));
  EXPECT_EQ(preferences().value("count"), json(7));

  // Either getter reads what either setter wrote: a stored string comes back as it is, and any
  // other type as its JSON text, so 7 becomes "7".
  EXPECT_EQ(storage("getItem", {"local_apps"}), ok(R"([{"id":3}])"));
  EXPECT_EQ(storage("getString", {"app"}), ok(R"({"a":1,"b":[true,null]})"));
  EXPECT_EQ(storage("getItem", {"count"}), ok("7"));

  // What the shell writes, the page reads.
  preferences().setValue("vn_default_app_id", "12");
  EXPECT_EQ(storage("getItem", {"vn_default_app_id"}), ok("12"));
  // The names come sorted, not in the order of writing: "app" was set third and is listed first.
  EXPECT_EQ(storage("keys", json::array()),
            ok(R"(["app","count","local_apps","vn_default_app_id","vn_launch_page"])"));

  // Removing a key that is already gone still succeeds, whereas reading it afterwards is an error.
  EXPECT_EQ(storage("remove", {"count"}), ok(std::nullopt));
  EXPECT_EQ(storage("remove", {"count"}), ok(std::nullopt));
  EXPECT_FALSE(preferences().value("count"));
  EXPECT_EQ(storage("getItem", {"count"}), error(NativeStoragePlugin::kNotFound));

  // Values survive a new launch.
  platform.relaunch();
  EXPECT_EQ(storage("getItem", {"app"}), ok(R"({"a":1,"b":[true,null]})"));
}

TEST_F(ContainerPluginsTest, StorageRefusesWrongArgumentsAndNothingChanges) {
  const auto badKey = error("The key must be a non-empty string.");
  // The three argument lists stand for a missing, an empty and a non-string key. With no arguments
  // at all, setItem lacks a value too, and the complaint about the key comes first.
  for (const char* action : {"setItem", "putString", "getItem", "getString", "remove"}) {
    EXPECT_EQ(storage(action, json::array()), badKey) << action;
    EXPECT_EQ(storage(action, {"", "v"}), badKey) << action;
    EXPECT_EQ(storage(action, {5, "v"}), badKey) << action;
  }
  // A missing value and a null one get the same refusal, so null cannot be an item by itself,
  // though it may stand inside one, as in "app" above.
  EXPECT_EQ(storage("setItem", {"k"}), error("A value is needed; use remove to delete an item."));
  EXPECT_EQ(storage("setItem", {"k", nullptr}),
            error("A value is needed; use remove to delete an item."));
  // This is where the two setters differ: setItem takes a number, putString does not.
  EXPECT_EQ(storage("putString", {"k", 5}), error("The value must be a string."));
  EXPECT_FALSE(preferences().value("k"));

  EXPECT_EQ(storage("clear", json::array()), (Answer{CommandStatus::InvalidAction, "clear"}));
}

TEST_F(ContainerPluginsTest, PageTransitionsAnswerOkAndNothingElse) {
  // These actions succeed without a message; an unknown action is answered with its own name
  // instead.
  for (const char* action : {"executePendingTransition", "cancelPendingTransition", "slide"})
    EXPECT_EQ(run(PageTransitionsPlugin::kServiceName, action, json::array()), ok(std::nullopt))
        << action;
  EXPECT_EQ(run(PageTransitionsPlugin::kServiceName, "teleport", json::array()),
            (Answer{CommandStatus::InvalidAction, "teleport"}));
}

}  // namespace
}  // namespace vantrel
