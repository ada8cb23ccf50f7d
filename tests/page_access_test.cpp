// The rules behind what a page may do, without a web view: which pages are
// the app's, which origins edition pages reach, and how answers name files.

#include <gtest/gtest.h>

#include "bridge/PageAccess.h"
#include "bridge/WIPPlugin.h"
#include "bridge/WIPVariableStore.h"
#include "editions/EditionFolders.h"
#include "editions/VNTFileManagement.h"
#include "platform/Context.h"
#include "platform/FileURL.h"
#include "platform/WebOrigin.h"
#include "support/BridgeHarness.h"

namespace vantrel {
namespace {

using testing::TestPlatform;

TEST(PageKindTest, EditionFoldersAndFilesThePackageDidNotBringAreNotTheApps) {
  const std::filesystem::path data = "/lib/NoCloud/VantrelDataDir";
  // Stands in for the list of packaged files and gets paths relative to the data directory. It
  // claims 42/page.html on purpose, to show that an edition's folder wins over the package.
  const auto packaged = [](const std::filesystem::path& relative) {
    return relative == "maintenance.html" || relative == "js/app.html" ||
           relative == "42/page.html";
  };
  struct Case {
    std::string url;
    PageKind kind;
  };
  // Escapes and dot segments are resolved before the folder is judged: %34%32 is 42, and js/../42
  // ends in the edition's folder, while 42/../maintenance.html leaves it and is the app's again.
  // 042 is not in the package, so it is treated as an edition. VantrelDataDirX shows that the
  // directory must match as a whole name and not as a mere prefix of the text.
  const std::vector<Case> cases = {
      {"file:///lib/NoCloud/VantrelDataDir/maintenance.html", PageKind::App},
      {"file:///lib/NoCloud/VantrelDataDir/maintenance.html?x=1#top", PageKind::App},
      {"file:///lib/NoCloud/VantrelDataDir/js/app.html", PageKind::App},
      {"file:///lib/NoCloud/VantrelDataDir/%6Daintenance.html", PageKind::App},
      {"file://localhost/lib/NoCloud/VantrelDataDir/./js/../maintenance.html", PageKind::App},
      {"file:///lib/NoCloud/VantrelDataDir/42/../maintenance.html", PageKind::App},
      // An edition's folder, even where the package has a file of that name.
      {"file:///lib/NoCloud/VantrelDataDir/42/page.html", PageKind::Edition},
      {"file:///lib/NoCloud/VantrelDataDir/%34%32/page.html", PageKind::Edition},
      {"file:///lib/NoCloud/VantrelDataDir/-3/page.html", PageKind::Edition},
      {"file:///lib/NoCloud/VantrelDataDir/js/../42/page.html", PageKind::Edition},
      // Anything else there: an unpacking, a download, a stray file.
      {"file:///lib/NoCloud/VantrelDataDir/.42.installing/page.html", PageKind::Edition},
      {"file:///lib/NoCloud/VantrelDataDir/zipDownloads/42.zip", PageKind::Edition},
      {"file:///lib/NoCloud/VantrelDataDir/042/page.html", PageKind::Edition},
      {"file:///lib/NoCloud/VantrelDataDir/unknown.html", PageKind::Edition},
      // Not in the data directory.
      {"file:///lib/NoCloud/VantrelDataDir/", PageKind::Outside},
      {"file:///lib/NoCloud/VantrelDataDir/../maintenance.html", PageKind::Outside},
      {"file:///lib/NoCloud/VantrelDataDirX/maintenance.html", PageKind::Outside},
      {"file:///etc/passwd", PageKind::Outside},
      {"http://127.0.0.1/lib/NoCloud/VantrelDataDir/maintenance.html", PageKind::Outside},
      {"file:///lib/NoCloud/VantrelDataDir/%00.html", PageKind::Outside},
      {"", PageKind::Outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(pageKindOf(c.url, data, packaged), c.kind);
  }
}

TEST(WebOriginTest, OriginsAreWrittenOneWay) {
  struct Case {
    std::string url;
    // No value means that the URL has no usable web origin.
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/a/b?c#d", "http://127.0.0.1:8080"},
      {"HTTPS://Example.COM:443/", "https://example.com"},
      {"http://example.com:80", "http://example.com"},
      {"http://example.com:/x", "http://example.com"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"http://example.com:080/", "http://example.com"},
      {"http://allowed.example@evil.example/", "http://evil.example"},
      {"http://user:pw@[::1]:9/x", "http://[::1]:9"},
      {"https://example.com?q=http://other", "https://example.com"},
      {"ftp://example.com/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"http:/example.com", std::nullopt},
      {"http://", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"http://exa%6Dple.com/", std::nullopt},
      {"http://example.com\\@evil.example/", std::nullopt},
      {"http://example.com:65536/", std::nullopt},
      {"http://example.com:8o/", std::nullopt},
      {"http://[::1/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(platform::webOrigin(c.url), c.origin);
  }
}

TEST(EditionPageOriginsTest, TheChosenServerThenTheListedOriginsEachOnce) {
  TestPlatform platform;
  platform.writeInfo(
      TestPlatform::defaultInfo(),
      {{"VantrelEditionPageOrigins",
        {"https://CDN.example/", "http://127.0.0.1:9", "http://cdn.example",
         "https://cdn.example/path", "ftp://files.example", "https://cdn.example"}}});
  // The package's information is written before the relaunch, so the origins come from the new
  // list.
  platform.relaunch();
  EXPECT_EQ(PageAccess::editionPageOrigins(),
            (std::vector<std::string>{"https://cdn.example", "http://127.0.0.1:9"}));
  EXPECT_EQ(platform.log().count("The package's VantrelEditionPageOrigins entry", true), 3);

  // Choosing a server tells whoever listens, and puts it first.
  testing::BridgeHarness bridge;
  int told = 0;
  const auto subscription = notifications().addObserver(
      kWebserviceURLDidChangeNotification, [&](const platform::Notification&) { ++told; });
  // The slash at the end is not part of the origin. This server is also the second listed entry,
  // so it moves to the front and still appears once.
  bridge.call("setApplicationSchema", {"LOCAL", "http://127.0.0.1:9/"});
  EXPECT_EQ(told, 1);
  EXPECT_EQ(PageAccess::editionPageOrigins(),
            (std::vector<std::string>{"http://127.0.0.1:9", "https://cdn.example"}));
  bridge.call("getApplicationSchema");
  // Asking for the schema sends the notification as well, so an observer must cope with being told
  // again.
  EXPECT_EQ(told, 2);
}

TEST(DescriptionForPageTest, PathsLoseTheFoldersOfTheUsersMachine) {
  TestPlatform platform;
  // These are the real temporary folders of this run, so the expected texts hold only if the whole
  // prefix is removed.
  const std::string data = platform.dataDirectory().string();
  const std::string library = platform.library().string();
  const std::string package = platform.package().string();
  struct Case {
    std::string description;
    std::string forPage;
  };
  // The data directory disappears together with its slash, at each place it occurs: the move
  // message loses it twice. Alone, it becomes a dot. Files elsewhere in the library keep the word
  // Library in front, package files start at www, and a file URL loses its scheme along with the
  // folder. Paths outside these folders, such as /etc/hosts, pass unchanged.
  const std::vector<Case> cases = {
      {"The file \u201c" + data + "/zipDownloads/1000.zip\u201d is gone.",
       "The file \u201czipDownloads/1000.zip\u201d is gone."},
      {"Input/output error: " + data, "Input/output error: ."},
      {"Cannot move " + data + "/.42.installing to " + data + "/42.",
       "Cannot move .42.installing to 42."},
      {"Read-only: " + library + "/Preferences/p.sqlite3",
       "Read-only: Library/Preferences/p.sqlite3"},
      {"No " + package + "/www/default.js", "No www/default.js"},
      {"See " + fileURLString(platform.dataDirectory() / "42" / "page_000.html", false),
       "See 42/page_000.html"},
      {"Nothing to hide: /etc/hosts", "Nothing to hide: /etc/hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(VNTFileManagement::descriptionForPage(c.description), c.forPage);
  }
}

}  // namespace
}  // namespace vantrel
