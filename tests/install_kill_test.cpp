// A shell killed at any step of an install leaves a library that the next
// launch brings back in line: no staging folder or package left behind, the
// registry naming exactly the complete edition folders, and "local_apps"
// listing every edition whose install got as far as its folder.
//
// Each case runs the install in a forked child whose file system ends the
// process with SIGKILL right at the chosen step, as a crash would; the test
// then launches on the same library as the next process would. Its own
// executable: the child is forked from a process with no other threads.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "downloads/VNTDownloadManager.h"
#include "editions/VNTEditionManagement.h"
#include "platform/Context.h"
#include "shell/MainViewController.h"
#include "support/BridgeHarness.h"
#include "support/PlatformWrappers.h"
#include "support/TempDir.h"
#include "support/TestPlatform.h"
#include "support/TestWebService.h"
#include "support/ZipMaker.h"

namespace vantrel {
namespace {

using nlohmann::json;
using testing::TestWebService;
using Reply = TestWebService::Reply;

[[noreturn]] void die() {
  ::raise(SIGKILL);
  ::_exit(99);  // not reached
}

// A file that ends the process after its first append.
class KillingFile final : public platform::AppendingFile {
 public:
  explicit KillingFile(std::unique_ptr<platform::AppendingFile> real) : real_(std::move(real)) {}
  bool append(std::string_view bytes, Error* error) override {
    real_->append(bytes, error);
    die();
  }
  std::optional<std::uint64_t> length(Error* error) const override { return real_->length(error); }

 private:
  std::unique_ptr<platform::AppendingFile> real_;
};

// The real file system, ending the process at the step named `operation`
// on a path whose file name is `name`: before the call for "before …"
// steps, after it otherwise.
class KillingFileSystem final : public testing::FileSystemWrapper {
 public:
  KillingFileSystem(std::shared_ptr<platform::FileSystem> real, std::string operation,
                    std::string name)
      : FileSystemWrapper(std::move(real)),
        operation_(std::move(operation)),
        name_(std::move(name)) {}

  std::unique_ptr<platform::AppendingFile> openForAppending(const fs::path& file, bool truncate,
                                                            Error* error) const override {
    auto opened = FileSystemWrapper::openForAppending(file, truncate, error);
    if (operation_ != "append" || file.filename() != name_ || !opened) return opened;
    return std::make_unique<KillingFile>(std::move(opened));
  }
  bool syncFileSystem(const fs::path& anyPath, Error* error) const override {
    if (matches("before syncFileSystem", anyPath)) die();
    return FileSystemWrapper::syncFileSystem(anyPath, error);
  }
  bool moveItem(const fs::path& from, const fs::path& to, Error* error) const override {
    const bool moved = FileSystemWrapper::moveItem(from, to, error);
    if (matches("moveItem", to)) die();
    return moved;
  }
  bool writeFileAtomically(const fs::path& file, std::string_view bytes,
                           platform::Durability durability, Error* error) const override {
    const bool written = FileSystemWrapper::writeFileAtomically(file, bytes, durability, error);
    if (matches("writeFileAtomically", file)) die();
    return written;
  }
  bool removeItem(const fs::path& item, Error* error) const override {
    if (matches("before removeItem", item)) die();
    return FileSystemWrapper::removeItem(item, error);
  }

 private:
  bool matches(std::string_view operation, const fs::path& path) const {
    return operation_ == operation && path.filename() == name_;
  }
  const std::string operation_;
  const std::string name_;
};

json meta(EditionID id) {
  return json{{"edition_id", id},
              {"edition_application_id", 7},
              {"application_name", "Guide"},
              {"edition_orientation", 1},
              {"edition_title", "Edition"}};
}

json envelope(json result) {
  return json{{"success", 1}, {"message", {{"code", 0}, {"text", ""}}}, {"result", result}};
}

// Whether "local_apps" lists the edition among some entry's assets.
bool listedInLocalApps(EditionID id) {
  for (const json& app : VNTDownloadManager::localApps())
    for (const json& asset : app.value("assets", json::array()))
      if (asset.is_object() && asset.value("edition_id", json()) == id) return true;
  return false;
}

TEST(InstallKillTest, TheNextLaunchRepairsAnInstallKilledAtAnyStep) {
  struct Step {
    const char* name;
    std::string operation;
    std::string path;  // file name the step acts on
    bool installed;    // whether the edition counts as installed afterwards
  };
  const std::vector<Step> steps = {
      {"mid-transfer", "append", "42.zip", false},
      {"before the unpacked files are synced", "before syncFileSystem", ".42.installing", false},
      {"right after the folder is moved into place", "moveItem", "42", true},
      {"right after the registry is written", "writeFileAtomically", "installed_edition_IDs", true},
      {"after \"local_apps\" is written", "before removeItem", ".42.unrecorded", true},
  };
  std::vector<testing::ZipEntry> entries;
  for (const char* page : {"page_000.html", "page_001.html"}) entries.push_back({page, "<p>x</p>"});
  // Large enough to arrive in several chunks.
  entries.push_back({"images/big.bin", std::string(1 << 20, 'b')});
  const std::string zip = testing::makeZip(entries);

  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    testing::TestPlatform platform;
    platform.close();
    const auto child = testing::runInForkedChild([&] {
      platform.decorate([&](PlatformServices& services) {
        services.files =
            std::make_shared<KillingFileSystem>(services.files, step.operation, step.path);
      });
      TestWebService server;
      testing::BridgeHarness bridge;
      VNTFileManagement::createDataDirectory();
      bridge.call("setApplicationSchema", json{"LOCAL", server.baseURL()});
      server.answer("get_available_editions",
                    Reply{200, envelope({{"edition_list", json::array({meta(42)})}}).dump()});
      server.answer("download_edition",
                    Reply{200, envelope({{"edition_url", server.baseURL() + "/p.zip"}}).dump()});
      server.serve("/p.zip", Reply{200, zip, "application/zip"});
      bridge.call("downloadEdition", json{42, "null"});
      return 3;  // the step never came
    });
    ASSERT_FALSE(child.exited) << "exit code " << child.exitCode;

    // The next process: its launch repairs, and what it leaves stays.
    platform.relaunch();
    MainViewController::create();
    ASSERT_TRUE(platform.platform().loop->runUntil([] { return !Context::current().isBusy(); },
                                                   std::chrono::seconds(20)));
    platform.relaunch();

    const fs::path data = platform.dataDirectory();
    for (const auto& entry : fs::directory_iterator(data))
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    if (fs::exists(data / "zipDownloads")) {
      EXPECT_TRUE(fs::is_empty(data / "zipDownloads"));
    }
    const bool registered = VNTEditionManagement::sharedEditionManager()->editionForEditionID(
                                42, false, nullptr) != nullptr;
    EXPECT_EQ(registered, step.installed);
    EXPECT_EQ(fs::exists(data / "42" / "edition_metadata"), registered);
    EXPECT_EQ(listedInLocalApps(42), registered);
    if (registered) {
      EXPECT_TRUE(fs::exists(data / "42" / "page_001.html"));
      EXPECT_EQ(fs::file_size(data / "42" / "images" / "big.bin"), 1u << 20);
    }
  }
}

}  // namespace
}  // namespace vantrel
