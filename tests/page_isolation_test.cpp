// Pages of the window host's real web view read files of the data
// directory and nothing else, whatever way they name a file outside.

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/FileURL.h"
#include "shell/AppDelegate.h"
#include "support/WebKitHarness.h"

namespace vantrel {
namespace {

using nlohmann::json;

// The read helpers resolve with a result even when a read fails. One refused address therefore
// cannot reject the Promise.all in readAll and lose the other answers. readAll gives two results
// for each address, the request's and then the fetch's, so address i is found at 2 * i and 2 * i +
// 1. readAllByElements runs its reads one after another because they share window.scriptRead,
// which each read clears first.
constexpr const char* kHelpersJs = R"JS(
function report(value) { window.webkit.messageHandlers.testReport.postMessage(value); }
// Reads `url` with XMLHttpRequest: {ok, text} or {ok: false}.
function readByRequest(url) {
  return new Promise(function (resolve) {
    var request = new XMLHttpRequest();
    request.onload = function () { resolve({ok: true, text: request.responseText}); };
    request.onerror = function () { resolve({ok: false}); };
    try {
      request.open('GET', url);
      request.send();
    } catch (error) {
      resolve({ok: false});
    }
  });
}
function readByFetch(url) {
  return fetch(url).then(function (response) { return response.text(); })
      .then(function (text) { return {ok: true, text: text}; },
            function () { return {ok: false}; });
}
// Loads `url` into a new element of `kind` ("iframe" or "script") and
// resolves to what the page reads through it: the frame's text, or what the
// script set; null when nothing came.
function readByElement(kind, url) {
  return new Promise(function (resolve) {
    var element = document.createElement(kind);
    window.scriptRead = null;
    function settle() {
      var text = window.scriptRead;
      if (kind === 'iframe') {
        try {
          var body = element.contentDocument && element.contentDocument.body;
          text = body && body.textContent ? body.textContent : null;
        } catch (error) {
          text = null;  // another origin: nothing read
        }
      }
      element.remove();
      resolve(text);
    }
    element.onload = settle;
    element.onerror = settle;
    element.src = url;
    document.body.appendChild(element);
  });
}
function readAllByElements(reads) {
  var results = [];
  return reads.reduce(function (done, read) {
    return done.then(function () { return readByElement(read[0], read[1]); })
        .then(function (text) { results.push(text); });
  }, Promise.resolve()).then(function () { return results; });
}
function readAll(urls) {
  var reads = [];
  urls.forEach(function (url) { reads.push(readByRequest(url), readByFetch(url)); });
  return Promise.all(reads);
}
)JS";

// Compared as text with what the page reads, so a readable address has to return these exact
// characters.
constexpr const char* kOwnJson = R"({"edition": 42})";

class PageIsolationTest : public ::testing::Test {
 protected:
  // The package files are written here so that they are in place before launch() starts the app.
  // The tests then address them in the data directory.
  PageIsolationTest() {
    platform.writePackageFile("www/helpers.js", kHelpersJs);
    platform.writePackageFile(
        "www/maintenance.html",
        "<html><head><script src=\"helpers.js\"></script></head><body>start</body></html>");
    platform.writePackageFile("www/data.json", kOwnJson);
    // Two files that pages must not reach: one in an unrelated folder, one in the library folder
    // but outside the data directory.
    testing::writeFile(elsewhere / "secret.txt", "secret outside");
    testing::writeFile(platform.library() / "Private" / "probe", "private");
  }

  // A failed ASSERT only leaves this function, not the test that called it, so the tests call it
  // through ASSERT_NO_FATAL_FAILURE. The last wait makes sure that helpers.js has run, since every
  // later script calls its functions.
  void launch() {
    harness = std::make_unique<testing::WebKitHarness>(platform);
    ASSERT_TRUE(delegate.didFinishLaunching(harness->app()));
    ASSERT_TRUE(harness->waitFor([&] { return harness->app().finishedLoads() >= 1; }));
    ASSERT_TRUE(harness->waitForScript("typeof readAll === 'function'"));
  }

  // What the current page reads at each address, by request and by fetch.
  json readsOf(const std::vector<std::string>& urls) {
    // Reports pile up over a whole test, so the count before the call is the index of the report
    // this call produces.
    const std::size_t before = harness->reports().size();
    // A JSON array of strings is also a JavaScript array literal, so dump() does the quoting. The
    // closing 0 makes the script's own value a number instead of the promise that then() returns;
    // the results come back through report.
    harness->evaluate("readAll(" + json(urls).dump() + ").then(report); 0");
    // ASSERT cannot be used in a function that returns a value. On a timeout this records the
    // failure and the caller gets a null json, which its own checks then refuse.
    EXPECT_TRUE(harness->waitForReports(before + 1));
    return harness->reports().size() > before ? harness->reports()[before] : json();
  }

  std::string url(const std::filesystem::path& path) { return fileURLString(path, false); }

  // Members are destroyed in reverse order: the harness goes first, while the delegate it launched
  // with and the platform it was built on still exist.
  testing::TestPlatform platform;
  testing::TempDir elsewhere;
  AppDelegate delegate;
  std::unique_ptr<testing::WebKitHarness> harness;
};

TEST_F(PageIsolationTest, PagesReadTheirOwnFilesAndNothingOutsideTheDataDirectory) {
  ASSERT_NO_FATAL_FAILURE(launch());
  const auto data = platform.dataDirectory();
  // The first two links have addresses inside the data directory but lead out of it, so a check of
  // the address alone would let them through. The third stays inside, so refusing links altogether
  // would fail the test as well.
  std::filesystem::create_symlink(elsewhere / "secret.txt", data / "linked-secret.txt");
  std::filesystem::create_symlink(elsewhere.path(), data / "linked-folder");
  std::filesystem::create_symlink(data / "data.json", data / "linked-data.json");
  testing::writeFile(data / "42" / "page_000.html",
                     "<html><head><script src=\"../helpers.js\"></script></head><body>p</body>"
                     "</html>");

  struct Case {
    std::string address;  // as the page names it
    bool readable;
  };
  // Each readable address leads to data.json, which is why one expected text serves them all. In
  // the escaped address %65 is the letter e, so it names /etc/passwd again.
  const std::vector<Case> cases = {
      {"data.json", true},
      {url(data / "data.json"), true},
      {"linked-data.json", true},  // a link that stays inside
      {"file:///etc/passwd", false},
      {"file:///%65tc/passwd", false},
      {"file://localhost/etc/passwd", false},
      {url(elsewhere / "secret.txt"), false},
      {"linked-secret.txt", false},
      {"linked-folder/secret.txt", false},
      {url(platform.library() / "Private" / "probe"), false},
      {"../../Private/probe", false},
      {url(platform.library() / "Preferences" / "preferences.sqlite3"), false},
      {"file:///", false},
  };
  // The start page, then an edition page one folder down: relative
  // addresses climb out of it first.
  for (const std::string up : {"", "../"}) {
    if (!up.empty()) {
      ASSERT_TRUE(harness->loadAndWait(url(data / "42" / "page_000.html")));
      ASSERT_TRUE(harness->waitForScript("typeof readAll === 'function'"));
    }
    // On the second pass "data.json" becomes "../data.json", which from 42/page_000.html is the
    // same file as before. Addresses that start with "file:" are absolute and stay as they are.
    std::vector<std::string> addresses;
    for (const auto& c : cases)
      addresses.push_back(c.address.rfind("file:", 0) == 0 ? c.address : up + c.address);
    const json reads = readsOf(addresses);
    // Thirteen addresses read in two ways make 26 results. The indexing below relies on this size.
    ASSERT_EQ(reads.size(), 2 * cases.size()) << reads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      for (std::size_t way = 0; way < 2; ++way) {  // by request, by fetch
        const json& read = reads[2 * i + way];
        EXPECT_EQ(read["ok"], cases[i].readable) << up << cases[i].address << " way " << way;
        if (cases[i].readable) {
          EXPECT_EQ(read["text"], kOwnJson) << up << cases[i].address;
        }
      }
    }
  }
}

// The page takes its helpers from the data directory by absolute address, and the wait for readAll
// shows that this script did load. It still may not read its neighbour, its own file or a system
// file: three addresses, two ways, six refusals.
TEST_F(PageIsolationTest, APageShownFromOutsideReadsNoFileBesideIt) {
  ASSERT_NO_FATAL_FAILURE(launch());
  testing::writeFile(elsewhere / "page.html", "<html><head><script src=\"" +
                                                  url(platform.dataDirectory() / "helpers.js") +
                                                  "\"></script></head><body>outside</body></html>");
  ASSERT_TRUE(harness->loadAndWait(url(elsewhere / "page.html")));
  ASSERT_TRUE(harness->waitForScript("typeof readAll === 'function'"));
  EXPECT_EQ(readsOf({"secret.txt", "page.html", "file:///etc/passwd"}),
            json::parse(R"([{"ok": false}, {"ok": false}, {"ok": false}, {"ok": false},
                            {"ok": false}, {"ok": false}])"));
}

TEST_F(PageIsolationTest, ANavigatedToFileIsShownButNotReadByThePageThatLeaves) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // The start page moves to a file outside and at once, and for as long as
  // it lives, reads that file with thirty reads at a time: the document
  // the view moves to is let through once, for the navigation alone.
  const std::string target = "file:///etc/passwd";
  const std::size_t before = harness->reports().size();
  // Each keepReading chain starts its next read when the last one fails, so ten rounds of three
  // chains keep thirty reads going. A chain ends only on success, which leaves the text in leaked.
  // The page reports on pagehide, the last moment at which its variables can still be sent.
  harness->evaluate("var target = " + json(target).dump() + R"JS(;
    var attempts = 0;
    var leaked = null;
    window.addEventListener('pagehide', function () {
      report({attempts: attempts, leaked: leaked});
    });
    function keepReading(read) {
      attempts++;
      read(target).then(function (result) {
        if (result.ok) leaked = result.text;
        else keepReading(read);
      });
    }
    function readByFrame(url) {
      return readByElement('iframe', url).then(function (text) {
        return {ok: text !== null, text: text};
      });
    }
    location.href = target;
    for (var i = 0; i < 10; i++) {
      keepReading(readByFetch);
      keepReading(readByRequest);
      keepReading(readByFrame);
    }
    0)JS");
  // Three things have to be true: the old page has reported, the view is at the target, and a
  // second load has finished. The first load was the start page in launch().
  ASSERT_TRUE(harness->waitFor([&] {
    return harness->reports().size() > before && harness->page().currentURL() == target &&
           harness->app().finishedLoads() >= 2;
  }));
  const json& left = harness->reports()[before];
  // The counter goes up before each read starts, so the thirty first calls are counted even if
  // none of them is answered before the page leaves.
  EXPECT_EQ(left["leaked"], nullptr);
  EXPECT_GE(left["attempts"], 30);
  // The navigation itself was let through.
  EXPECT_EQ(harness->evaluate("document.body.textContent.indexOf('root:') === 0"), true);
}

TEST_F(PageIsolationTest, FramesAndScriptsOfFilesOutsideTheDataDirectoryStayEmpty) {
  ASSERT_NO_FATAL_FAILURE(launch());
  const auto data = platform.dataDirectory();
  testing::writeFile(elsewhere / "secret.html", "<html><body>secret outside</body></html>");
  testing::writeFile(elsewhere / "secret.js", "window.scriptRead = 'secret outside';");
  testing::writeFile(data / "own.html", "<html><body>own</body></html>");
  testing::writeFile(data / "own.js", "window.scriptRead = 'own';");
  std::filesystem::create_symlink(elsewhere / "secret.html", data / "linked.html");
  std::filesystem::create_symlink(elsewhere / "secret.js", data / "linked.js");

  struct Case {
    std::string kind;
    std::string address;  // as the start page names it
    json read;            // what it reads through the element
  };
  // Four addresses for each kind: an own file, then the outside file by absolute address, through
  // a link and by a relative path that climbs out. The own file shows that the helper can read at
  // all, so that null for the others means something.
  std::vector<Case> cases;
  for (const std::string kind : {"iframe", "script"}) {
    const std::string extension = kind == "iframe" ? ".html" : ".js";
    const auto outside = elsewhere / ("secret" + extension);
    cases.push_back({kind, "own" + extension, "own"});
    cases.push_back({kind, url(outside), nullptr});
    cases.push_back({kind, "linked" + extension, nullptr});
    cases.push_back({kind, std::filesystem::relative(outside, data).string(), nullptr});
  }
  // Each entry is a [kind, address] pair, which readAllByElements takes apart as read[0] and
  // read[1].
  json reads = json::array();
  for (const auto& c : cases) reads.push_back({c.kind, c.address});
  const std::size_t before = harness->reports().size();
  harness->evaluate("readAllByElements(" + reads.dump() + ").then(report); 0");
  ASSERT_TRUE(harness->waitForReports(before + 1));
  const json& read = harness->reports()[before];
  // Results come in the order of the cases because the reads run in sequence.
  ASSERT_EQ(read.size(), cases.size()) << read;
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(read[i], cases[i].read) << cases[i].kind << " " << cases[i].address;
}

}  // namespace
}  // namespace vantrel
