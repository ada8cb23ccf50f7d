// The sample reader (examples/sample-app) in the real web view against the
// development web service, as a reader uses it: sign in, the editions on
// offer, a note, a download, a page with its page view sent, sign out.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/Context.h"
#include "shell/AppDelegate.h"
#include "support/BuildPaths.h"
#include "support/DevServer.h"
#include "support/WebKitHarness.h"

namespace vantrel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A JavaScript string literal.
std::string quoted(const std::string& text) { return json(text).dump(); }

// True once the element exists and its text is `text`; never throws while
// a page is being replaced.
std::string textIs(const std::string& selector, const std::string& text) {
  return "(function () { var e = document.querySelector(" + quoted(selector) +
         "); return !!e && e.textContent === " + quoted(text) + "; })()";
}

// Rows of the service's tracking table whose record contains `text`.
int trackedRecordsContaining(const fs::path& database, const std::string& text) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM tracking WHERE instr(record, ?1) > 0", -1,
                           &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

class SampleReaderTest : public ::testing::Test {
 protected:
  SampleReaderTest()
      : platform(testing::TestPlatform::infoWithLocalServer(server.baseURL()), "{}") {
    const fs::path www = fs::path(vantrel::testing::sourceDir()) / "examples/sample-app/www";
    for (const auto& entry : fs::recursive_directory_iterator(www)) {
      if (!entry.is_regular_file()) continue;
      platform.writePackageFile("www/" + fs::relative(entry.path(), www).string(),
                                testing::readFile(entry.path()));
    }
  }

  void launch() {
    harness = std::make_unique<testing::WebKitHarness>(platform);
    ASSERT_TRUE(delegate.didFinishLaunching(harness->app()));
  }

  bool waitFor(const std::string& condition) {
    const bool met = harness->waitForScript(condition);
    if (!met) {
      ADD_FAILURE() << "never true: " << condition << "\nnotices: "
                    << harness->evaluate(
                           "(function () { var n = document.getElementById('notices');"
                           " return n ? n.textContent : document.body.textContent; })()");
    }
    return met;
  }

  // Clicks on a later turn, so that a click that leaves the page does not
  // cut the evaluation short.
  void click(const std::string& selector) {
    harness->evaluate("setTimeout(function () { document.querySelector(" + quoted(selector) +
                      ").click(); }, 0); 0");
  }

  std::vector<std::string> keysContaining(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& key : preferences().allKeys())
      if (key.find(text) != std::string::npos) found.push_back(key);
    return found;
  }

  testing::DevServer server;
  testing::TestPlatform platform;
  AppDelegate delegate;
  std::unique_ptr<testing::WebKitHarness> harness;
};

TEST_F(SampleReaderTest, AReaderSignsInDownloadsReadsAndSignsOut) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitFor(textIs("#who", "Not signed in")));

  // Sign in.
  harness->evaluate(
      "document.getElementById('email').value = " + quoted(server.demoEmail()) +
      "; document.getElementById('password').value = " + quoted(server.demoPassword()) +
      "; document.getElementById('sign-in').requestSubmit(); 0");
  ASSERT_TRUE(waitFor(textIs("#who", "Signed in as " + server.demoEmail())));

  // The editions on offer, with covers and nothing installed yet.
  ASSERT_TRUE(waitFor("document.querySelectorAll('#editions .edition').length === 2"));
  EXPECT_EQ(harness->evaluate(
                "Array.prototype.map.call(document.querySelectorAll('#editions .edition'), "
                "function (e) { return [e.dataset.editionId, e.querySelector('.badge').textContent,"
                " !!e.querySelector('.cover img, .cover .initials')]; })"
                ".sort(function (a, b) { return a[0] < b[0] ? -1 : 1; })"),
            json::parse(R"([["101", "On offer", true], ["102", "On offer", true]])"));

  // A note, kept for this user.
  harness->evaluate(
      "document.getElementById('note').value = 'Remember the puffins';"
      "document.getElementById('save-note').click(); 0");
  ASSERT_TRUE(waitFor(textIs("#note-status", "Saved on this device.")));
  const auto noteKeys = keysContaining("|note");
  ASSERT_EQ(noteKeys.size(), 1u);
  EXPECT_EQ(preferences().value(noteKeys[0]), json("Remember the puffins"));

  // Download edition 101, then the "installed" mark; the download report
  // that the progress bar follows has it complete.
  click("[data-edition-id='101'] button");
  ASSERT_TRUE(waitFor(textIs("[data-edition-id='101'] .badge", "Installed")));
  const std::size_t before = harness->reports().size();
  harness->evaluate(
      "vantrel.wip.getDownloadInformation().then(function (answer) {"
      "  window.webkit.messageHandlers.testReport.postMessage(answer.downloads); }); 0");
  ASSERT_TRUE(harness->waitForReports(before + 1));
  const json downloads = harness->reports()[before];
  ASSERT_EQ(downloads.size(), 1u) << downloads;
  EXPECT_EQ(downloads[0]["edition_id"], 101);
  EXPECT_EQ(downloads[0]["download_status"], "COMPLETE");
  EXPECT_GT(downloads[0]["download_size"].get<long long>(), 0);
  EXPECT_EQ(downloads[0]["download_progress"], downloads[0]["download_size"]);
  EXPECT_TRUE(fs::is_regular_file(platform.dataDirectory() / "101" / "page_000.html"));
  EXPECT_EQ(harness->evaluate(textIs("[data-edition-id='102'] .badge", "On offer")), true);

  // Open its first page: the link override is injected, and the page view
  // is stored, sent, kept by the service and announced to the page.
  click("[data-edition-id='101'] button");
  ASSERT_TRUE(
      waitFor("location.pathname.endsWith('/101/page_000.html') && "
              "document.documentElement.getAttribute('data-link-override') === 'on'"));
  ASSERT_TRUE(waitFor(textIs("#vantrel-tracking-status", "Page view sent to the server.")));
  EXPECT_EQ(trackedRecordsContaining(server.database(), "\"page\":\"page_000.html\""), 1);

  // Back in the library, signing out sweeps the user's note.
  click("#vantrel-reader-bar a");
  ASSERT_TRUE(waitFor(textIs("#who", "Signed in as " + server.demoEmail())));
  ASSERT_TRUE(waitFor(textIs("#note-status", "Saved on this device.")));
  click("#sign-out");
  ASSERT_TRUE(waitFor(textIs("#who", "Not signed in")));
  ASSERT_TRUE(waitFor(textIs("#note-status", "No note yet.")));
  EXPECT_TRUE(keysContaining("|note").empty());
  EXPECT_TRUE(fs::is_regular_file(platform.dataDirectory() / "101" / "page_000.html"));
}

}  // namespace
}  // namespace vantrel
