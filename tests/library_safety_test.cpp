/*
 * Each bridge() call runs the shell binary once as a child process, feeds it JSON calls line by
 * line and sorts the answers by id. Tests prepare the library on disk before a run and afterwards
 * check the answers, the error output and the files themselves. The package and library paths stay
 * the same within a test, so two bridge() calls act as two launches over the same stored state.
 * Tests that loop over cases therefore wipe the library at the start of each.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/linux/base/FileSecretStore.h"
#include "platform/linux/base/SqlitePreferences.h"
#include "support/BuildPaths.h"
#include "support/HostPackage.h"
#include "support/Process.h"
#include "support/TempDir.h"

// Hostile states of the library (links planted in it, a damaged preferences
// file, a lost registry, web content writing a token) met through the
// headless host: the shell answers, goes on, and keeps what was stored.

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::SqlitePreferences;
using testing::readFile;
using testing::runProcess;
using testing::TempDir;
using testing::writeFile;

class LibrarySafetyTest : public ::testing::Test {
 protected:
  // The body runs after the members are constructed, so dir already exists when package() is asked
  // for its path.
  LibrarySafetyTest() { testing::writeHostPackage(package(), "com.example.safety"); }

  fs::path package() const { return dir.path() / "package"; }
  fs::path library() const { return dir.path() / "Library"; }
  // Has to match the folder the shell itself uses under the library, or the links planted by the
  // tests would never be met.
  fs::path dataDirectory() const { return library() / "NoCloud" / "VantrelDataDir"; }
  fs::path preferencesFile() const { return library() / "Preferences" / "preferences.sqlite3"; }

  // Runs the headless host on `lines` and keeps its answers by id.
  testing::ProcessResult bridge(const std::vector<json>& lines) {
    std::string input;
    // dump() escapes line breaks inside strings, so a value that contains a newline still travels
    // as a single input line.
    for (const auto& line : lines) input += line.dump() + "\n";
    auto result = runProcess({vantrel::testing::shellBinary(), "bridge", "--package",
                              package().string(), "--library", library().string()},
                             input);
    // Without this, an answer from an earlier run with the same id could satisfy a check on the
    // current one.
    answers.clear();
    for (const auto& line : result.outLines()) {
      // With exceptions turned off, a line that is not JSON parses to a discarded value. That is
      // not an object, so the line is skipped instead of ending the test.
      const json parsed = json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_string())
        answers[parsed["id"]] = parsed;
    }
    return result;
  }

  // The message of an answer, parsed when it is JSON text.
  json message(const std::string& id) {
    // Indexing adds a null entry for an id that was never answered, so a missing answer shows up
    // as a failed comparison and not as an exception.
    const json& text = answers[id]["message"];
    return text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : text;
  }

  TempDir dir;
  TempDir outside;  // stands for everything beyond the library
  std::map<std::string, json> answers;
};

// Builds one input line for bridge(). A braced list passed as args becomes a JSON array, so {77}
// arrives as [77]. Callers without arguments pass json::array(), because empty braces would give
// null. The service key is left out when no service is named.
json call(const std::string& id, const std::string& action, json args,
          const std::string& service = "") {
  json line = {{"id", id}, {"action", action}, {"args", std::move(args)}};
  if (!service.empty()) line["service"] = service;
  return line;
}

TEST_F(LibrarySafetyTest, AStoredTokenPreferenceNeverReplacesTheRealToken) {
  struct Case {
    const char* name;
    bool signedIn;  // a real token is in the private store before
    json preference;
    std::optional<std::string> tokenAfter;
  };
  // A token already in the private store wins over whatever the preference holds. Only when that
  // store is empty is a text preference taken over as the token; a number such as 12 is dropped
  // and leaves no token.
  const Case cases[] = {
      {"web content over a signed-in user", true, "EVIL", "TOKEN-1"},
      {"not text, over a signed-in user", true, json{{"a", 1}}, "TOKEN-1"},
      {"an old token, nobody signed in", false, "OLD", "OLD"},
      {"not text, nobody signed in", false, 12, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library());
    // Opened on the folder that the host process uses, so the test can seed a token and later read
    // what the host left there.
    platform::FileSecretStore secrets(library() / "Private" / "Secrets");
    if (c.signedIn) {
      ASSERT_TRUE(secrets.setSecret("AUTH_TOKEN", "TOKEN-1", nullptr));
    }
    // The first run only stores the preference. It is dealt with at the start of the next run,
    // which is why the checks on the token follow the second call.
    bridge({call("s", "setItem", {"AUTH_TOKEN", c.preference}, "NativeStorage")});
    EXPECT_EQ(answers["s"]["status"], "OK") << answers["s"];

    const auto next = bridge({call("g", "getItem", {"AUTH_TOKEN"}, "NativeStorage")});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    // Any status other than OK passes, since the item must no longer be found.
    EXPECT_NE(answers["g"]["status"], "OK") << "the preference is gone after the launch";
    EXPECT_EQ(secrets.secret("AUTH_TOKEN"), c.tokenAfter);
    EXPECT_EQ(next.err.find("TOKEN-1"), std::string::npos);
  }
}

TEST_F(LibrarySafetyTest, PersistedValuesAndJSONTextArgumentsNeverShowASecretInTheLog) {
  // The secret sits inside serialized text, so hiding it by key name works only if the logging
  // looks into the text as well.
  const std::string record =
      json{{"vn_enforce_user_data", {{"legacy", {{"auth_token", "SECRET-A"}}}}}}.dump();
  struct Case {
    const char* name;
    json value;
  };
  const Case cases[] = {
      {"JSON text", record},
      {"JSON text with blanks around", "  \n" + record + " "},
      {"an object", json::parse(record)},
      {"JSON text inside an array", json::array({1, record})},
      {"a bare secret under a harmless key", "SECRET-A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library());
    const auto result = bridge({call("p", "persistData", {"vantrel-storage-app-42", c.value}),
                                call("r", "retrievePersistedData", {"vantrel-storage-app-42"})});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(message("r")["value_content"], c.value) << "the value itself comes back whole";
    const auto valueLine = result.err.find("Value = ");
    ASSERT_NE(valueLine, std::string::npos) << result.err;
    // Cuts the log down to the single line that shows the value. If no newline follows, the length
    // becomes huge and substr stops at the end of the text.
    const std::string shown =
        result.err.substr(valueLine, result.err.find('\n', valueLine) - valueLine);
    // A string value is logged by a description containing "string of" in place of its content.
    // For the bare secret, no key or structure marks it as one, so only the log from this point on
    // is checked; the other cases are checked over the whole log below.
    if (c.value.is_string()) {
      EXPECT_NE(shown.find("string of"), std::string::npos) << shown;
      EXPECT_EQ(result.err.find("SECRET-A", valueLine), std::string::npos) << shown;
    }
    // Arguments are logged too; a secret under a secret-bearing name never.
    if (c.value != "SECRET-A") {
      EXPECT_EQ(result.err.find("SECRET-A"), std::string::npos) << result.err;
    }
  }
}

TEST_F(LibrarySafetyTest, DeletingAnEditionNeverReachesThroughALinkOutOfTheLibrary) {
  struct Case {
    const char* name;
    // Plants links in edition folder 77; `outside` holds a canary file.
    std::function<void(const fs::path& edition, const fs::path& outside)> plant;
  };
  const Case cases[] = {
      {"the edition folder is a link",
       [](const fs::path& edition, const fs::path& outside) {
         // Only the parent is created, because the link itself must take the place of the edition
         // folder.
         fs::create_directories(edition.parent_path());
         fs::create_directory_symlink(outside, edition);
       }},
      {"a page is a link",
       [](const fs::path& edition, const fs::path& outside) {
         // A real page beside the link: its removal shows that the deletion did its work and did
         // not simply stop at the link.
         writeFile(edition / "page_000.html", "<p>0</p>");
         fs::create_symlink(outside / "canary.txt", edition / "page_001.html");
       }},
      {"a folder in the edition is a link",
       [](const fs::path& edition, const fs::path& outside) {
         writeFile(edition / "page_000.html", "<p>0</p>");
         // Deleting recursively through this link would empty the outside folder, canary included.
         // The link has to be removed as an entry, without being entered.
         fs::create_directory_symlink(outside, edition / "images");
       }},
      {"the cover image folder is a link",
       [](const fs::path& edition, const fs::path& outside) {
         writeFile(edition / "page_000.html", "<p>0</p>");
         fs::create_directory_symlink(outside, edition / "Cover_image");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library());
    // Written anew for each case, because the outside folder is not wiped along with the library.
    writeFile(outside.path() / "canary.txt", "still here");
    const fs::path edition = dataDirectory() / "77";
    c.plant(edition, outside.path());

    const auto result =
        bridge({call("d", "deleteEdition", {77}), call("m", "getApplicationMode", json::array())});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(answers["d"]["status"], "OK") << answers["d"];
    EXPECT_EQ(answers["m"]["status"], "OK") << "the shell goes on";
    EXPECT_EQ(readFile(outside.path() / "canary.txt"), "still here");
    // Where the edition folder itself is the link, this path leads outside, where no such page was
    // ever written, so the canary check carries that case.
    EXPECT_FALSE(fs::exists(edition / "page_000.html"));
  }
}

// A store of `count` preferences, each value long enough that the rows fill
// many pages and carrying its row's number, to find its page in the file.
std::map<std::string, json> writeStore(const fs::path& file, int count) {
  std::map<std::string, json> written;
  // The store is local to this function and is released on return, before a caller reads or
  // damages the file.
  auto store = SqlitePreferences::open(file, nullptr);
  EXPECT_TRUE(store);
  for (int i = 0; i < count; ++i) {
    const std::string key = "key-" + std::to_string(i);
    // The closing bracket makes each marker exact: a search for "<row 1>" does not stop at "<row
    // 15>".
    written[key] = "<row " + std::to_string(i) + ">" + std::string(150, 'x');
    EXPECT_TRUE(store->setValue(key, written[key]));
  }
  return written;
}

// Overwrites the file's page (4096 bytes) that holds `marker` with garbage.
void damagePageHolding(const fs::path& file, const std::string& marker) {
  std::string bytes = readFile(file);
  // Searches the raw bytes of the file, which works because the values are stored as readable
  // text.
  const auto at = bytes.find(marker);
  // A failed ASSERT leaves only this function, so the calling test goes on with an undamaged file
  // and fails in its later checks.
  ASSERT_NE(at, std::string::npos) << marker;
  // Integer division rounds down to the start of the page: a marker at offset 9000 gives 9000 /
  // 4096 = 2, so page start 8192.
  const std::size_t page = at / 4096 * 4096;
  // The garbage depends only on the offset, so each run does the same damage: offset 8192 gets 7
  // and offset 8193 gets 138. The second condition keeps the loop inside a file that ends early.
  for (std::size_t i = page; i < page + 4096 && i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the host opens it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(LibrarySafetyTest, ADamagedPreferencesFileGivesUpOnlyWhatCannotBeRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    int atLeast;  // of the 300 preferences, salvaged
    int atMost;
  };
  // A 4096-byte page holds fewer than 26 rows of at least 160 bytes: all but
  // those of the damaged page come back.
  constexpr int kAllButOnePage = 300 - 4096 / 160;
  // 4096 / 160 is 25 in integer division, so at least 300 - 25 = 275 preferences must survive the
  // loss of one page of rows. At most 299 can, since the row used as marker is itself overwritten.
  // "SQLite format 3" stands at the very start of a database file, so the last case destroys the
  // first page, and nothing is salvaged.
  const Case cases[] = {
      {"a page of rows in the middle",
       [](const fs::path& file) { damagePageHolding(file, "<row 150>"); }, kAllButOnePage, 299},
      {"the page of the first rows",
       [](const fs::path& file) { damagePageHolding(file, "<row 0>"); }, kAllButOnePage, 299},
      {"the page of the last rows",
       [](const fs::path& file) { damagePageHolding(file, "<row 299>"); }, kAllButOnePage, 299},
      {"the header", [](const fs::path& file) { damagePageHolding(file, "SQLite format 3"); }, 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library());
    const auto written = writeStore(preferencesFile(), 300);
    c.damage(preferencesFile());

    const auto result = bridge({call("m", "getApplicationMode", json::array())});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(answers["m"]["status"], "OK") << result.out;

    // Opened after the host has ended: the usual path must again hold a store that opens, whatever
    // the damage was.
    auto store = SqlitePreferences::open(preferencesFile(), nullptr);
    ASSERT_TRUE(store);
    int salvaged = 0;
    // Walks over the written keys only, so preferences that the host adds during its launch do not
    // raise the count.
    for (const auto& [key, value] : written) {
      if (const auto kept = store->value(key)) {
        // A row counts as salvaged only if it is readable, and then it must be whole; a partly
        // garbled value fails here.
        EXPECT_EQ(*kept, value) << key;
        ++salvaged;
      }
    }
    EXPECT_GE(salvaged, c.atLeast);
    EXPECT_LE(salvaged, c.atMost);
    EXPECT_NE(result.err.find("The preferences were damaged"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("preferences.sqlite3.corrupt-"), std::string::npos) << result.err;
    // Ties the number in the log to the rows found above, so the host cannot report more or fewer
    // than it kept.
    EXPECT_NE(result.err.find(std::to_string(salvaged) + " readable preferences salvaged"),
              std::string::npos)
        << result.err;
  }
}

TEST_F(LibrarySafetyTest, APreferencesFileThatIsALinkIsNeverWrittenThrough) {
  const fs::path target = outside.path() / "elsewhere.sqlite3";
  // The target is a healthy store, so being reached through a link is the only reason to refuse
  // it.
  writeStore(target, 3);
  const std::string before = readFile(target);
  fs::create_directories(preferencesFile().parent_path());
  fs::create_symlink(target, preferencesFile());

  // Writing and reading in one run shows that preferences still work with the link in place at
  // launch, while the byte comparison below shows that the write went elsewhere.
  const auto result = bridge(
      {call("p", "persistData", {"Theme", "dark"}), call("r", "retrievePersistedData", {"Theme"})});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(message("r")["value_content"], "dark");
  EXPECT_EQ(readFile(target), before);
  // The link itself must be gone from this path; leaving it there would bring the next launch back
  // to the outside file.
  EXPECT_FALSE(fs::is_symlink(preferencesFile()));
  EXPECT_NE(result.err.find("moved to"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace vantrel
