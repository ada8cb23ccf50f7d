/*
 * Checks SqlitePreferences against real database files in temporary folders: what it stores, what
 * it refuses, and how it deals with damaged files and a full disk. Many tests write through one
 * store and then open another on the same path, so that an answer has to come from the file and
 * not from the instance that wrote it. Inner blocks around a store are there to close it before
 * the file is reopened or its bytes are edited. Helpers open a store, sort keys and read file
 * modes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/base/SqlitePreferences.h"
#include "support/PlatformWrappers.h"
#include "support/TempDir.h"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vantrel::testing::readFile;
using vantrel::testing::TempDir;
using vantrel::testing::writeFile;

// Reports a failed open with the store's own error, so that a test's log shows the cause. EXPECT
// is used because ASSERT cannot leave a function that returns a value.
std::unique_ptr<SqlitePreferences> openAt(const fs::path& path) {
  Error error;
  auto store = SqlitePreferences::open(path, &error);
  EXPECT_NE(store, nullptr) << error.domain << " " << error.code << " " << error.description;
  return store;
}

// The tests compare sorted lists so that they do not depend on the order in which allKeys()
// returns keys.
std::vector<std::string> sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The mask drops the file type and the special bits: a regular file with mode 0100600 gives 0600.
mode_t permissions(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// The name serves both as the key the value is stored under and as the label in a failure message.
struct TypeCase {
  const char* name;
  json value;
};

TEST(SqlitePreferences, ValuesKeepTheirJsonTypeInMemoryAndAfterReopen) {
  const std::vector<TypeCase> cases = {
      {"string", "plain text"},
      {"json text in a string", R"({"looks":["like",1,"object"]})"},
      {"empty string", ""},
      {"integer", 42},
      {"negative integer", -7},
      {"large integer", std::numeric_limits<std::int64_t>::max()},
      {"double", 3.25},
      {"whole double", 2.0},
      {"true", true},
      {"false", false},
      {"array", json::array({1, "two", false, nullptr, json::array()})},
      {"empty object", json::object()},
      {"nested object",
       {{"user", {{"id", 12}, {"tags", {"a", "b"}}, {"ratio", 0.5}}}, {"inner null", nullptr}}},
  };
  TempDir dir;
  const fs::path db = dir / "prefs.db";
  {
    auto store = openAt(db);
    for (const auto& c : cases) {
      ASSERT_TRUE(store->setValue(c.name, c.value)) << c.name;
      EXPECT_EQ(store->value(c.name), c.value) << c.name;
    }
  }
  auto reopened = openAt(db);
  for (const auto& c : cases) {
    auto read = reopened->value(c.name);
    ASSERT_TRUE(read.has_value()) << c.name;
    EXPECT_EQ(*read, c.value) << c.name;
    // Equality is not enough here: json treats 2 and 2.0 as equal, and type_name() is "number" for
    // both. Only is_number_float() notices a 2.0 that comes back as an integer.
    EXPECT_EQ(read->type_name(), std::string(c.value.type_name())) << c.name;
    EXPECT_EQ(read->is_number_float(), c.value.is_number_float()) << c.name;
  }
  // A string that happens to contain JSON text must come back as that string, not as the object it
  // describes. In the other direction, string() gives nothing for a number instead of converting
  // 42 to text.
  EXPECT_EQ(reopened->string("json text in a string"), R"({"looks":["like",1,"object"]})");
  EXPECT_EQ(reopened->string("integer"), std::nullopt);
}

TEST(SqlitePreferences, WritesAreSeenByASecondInstanceOnTheSameFile) {
  TempDir dir;
  const fs::path db = dir / "prefs.db";
  auto first = openAt(db);
  ASSERT_TRUE(first->setValue("kept", "yes"));
  ASSERT_TRUE(first->setValue("replaced", 1));
  // The second write also changes the type, from a number to an object. The other instance must
  // see the later value alone.
  ASSERT_TRUE(first->setValue("replaced", json{{"now", "an object"}}));
  ASSERT_TRUE(first->setValue("removed", true));
  ASSERT_TRUE(first->removeValue("removed"));

  // The first instance stays open: commits, not closing, make writes visible.
  auto second = openAt(db);
  EXPECT_EQ(second->value("kept"), json("yes"));
  EXPECT_EQ(second->value("replaced"), (json{{"now", "an object"}}));
  EXPECT_EQ(second->value("removed"), std::nullopt);
  EXPECT_EQ(sorted(second->allKeys()), (std::vector<std::string>{"kept", "replaced"}));
}

TEST(SqlitePreferences, NullRemovesTheKeyDurably) {
  TempDir dir;
  const fs::path db = dir / "prefs.db";
  {
    auto store = openAt(db);
    ASSERT_TRUE(store->setValue("token-hint", "abc"));
    // Setting null is a removal: the key has no value afterwards and is not listed. This holds for
    // a null at the top level only; the "inner null" of the nested object in the first test is
    // stored like other content.
    ASSERT_TRUE(store->setValue("token-hint", nullptr));
    EXPECT_EQ(store->value("token-hint"), std::nullopt);
    EXPECT_TRUE(store->allKeys().empty());
    // Absent keys are removed without complaint.
    EXPECT_TRUE(store->setValue("never-set", nullptr));
    EXPECT_TRUE(store->removeValue("never-set"));
  }
  // A fresh instance shows that the removal reached the file and not just the first store.
  EXPECT_EQ(openAt(db)->value("token-hint"), std::nullopt);
}

TEST(SqlitePreferences, RemoveValuesRemovesExactlyTheGivenKeys) {
  TempDir dir;
  const fs::path db = dir / "prefs.db";
  {
    auto store = openAt(db);
    for (const char* key : {"a", "b", "c", "d"}) ASSERT_TRUE(store->setValue(key, key));
    // Names a key twice and one that was never stored. Neither makes the call fail, and "b" and
    // "d" stay.
    ASSERT_TRUE(store->removeValues({"a", "c", "not-there", "a"}));
    EXPECT_EQ(sorted(store->allKeys()), (std::vector<std::string>{"b", "d"}));
    // An empty list is a successful call that changes nothing.
    EXPECT_TRUE(store->removeValues({}));
  }
  auto reopened = openAt(db);
  EXPECT_EQ(sorted(reopened->allKeys()), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(reopened->value("b"), json("b"));
}

TEST(SqlitePreferences, AllKeysListsEveryStoredKey) {
  TempDir dir;
  auto store = openAt(dir / "prefs.db");
  EXPECT_TRUE(store->allKeys().empty());
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    expected.push_back("key-" + std::to_string(i));
    ASSERT_TRUE(store->setValue(expected.back(), i));
  }
  ASSERT_TRUE(store->setValue("key-7", "overwritten"));  // no duplicate entry
  EXPECT_EQ(sorted(store->allKeys()), sorted(expected));
}

TEST(SqlitePreferences, KeysAndTextAreStoredVerbatim) {
  // These keys would go wrong if they were pasted into SQL, cut at a NUL or trimmed. The explicit
  // length 10 is needed for the NUL key (3 + 1 + 6 characters), since a string built from the bare
  // literal would end after "nul".
  const std::vector<std::string> keys = {
      "double\"quote",
      "single'quote",
      "'; DROP TABLE preferences; --",
      "a|b|c",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x9a",
      "",
      " leading and trailing ",
      "line\nbreak\ttab",
      std::string("nul\0inside", 10),
      "back\\slash%_",
  };
  TempDir dir;
  const fs::path db = dir / "prefs.db";
  {
    auto store = openAt(db);
    for (const auto& key : keys) ASSERT_TRUE(store->setValue(key, "value of " + key)) << key;
  }
  auto reopened = openAt(db);
  EXPECT_EQ(sorted(reopened->allKeys()), sorted(keys));
  for (const auto& key : keys) EXPECT_EQ(reopened->string(key), "value of " + key) << key;
  // The neighbour of the NUL key is a different key.
  EXPECT_EQ(reopened->value("nul"), std::nullopt);
  // keys[2] is the one that looks like SQL and keys[8] the one with the NUL. Removing them must
  // take out exactly two of the ten, which leaves eight.
  ASSERT_TRUE(reopened->removeValues({keys[2], keys[8]}));
  EXPECT_EQ(reopened->allKeys().size(), keys.size() - 2);
}

TEST(SqlitePreferences, UnstorableValuesAreRefusedAndChangeNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no form for these values. The json library would write NaN and infinity as null and
  // binary data as an object of numbers, so without a refusal they would come back as something
  // else. Text that is not valid UTF-8 makes its dump() throw by default.
  const std::vector<TypeCase> cases = {
      {"nan", nan},
      {"infinity inside an array", json::array({1, -inf})},
      {"invalid utf-8 string", std::string("\xff\xfe")},
      {"invalid utf-8 object key", json{{std::string("\xc3"), 1}}},
      {"binary", json::binary({1, 2, 3})},
  };
  TempDir dir;
  const fs::path db = dir / "prefs.db";
  {
    auto store = openAt(db);
    for (const auto& c : cases) {
      // An earlier value is stored first, so that the test can tell a refusal that keeps it from
      // one that removes or replaces it.
      ASSERT_TRUE(store->setValue(c.name, "before"));
      EXPECT_FALSE(store->setValue(c.name, c.value)) << c.name;
      EXPECT_EQ(store->value(c.name), json("before")) << c.name;
    }
  }
  auto reopened = openAt(db);
  // The earlier values must also be what the file holds, not just what the first store answers.
  for (const auto& c : cases) EXPECT_EQ(reopened->value(c.name), json("before")) << c.name;
}

TEST(SqlitePreferences, SynchronizedWritesAreInTheFilesOnDisk) {
  TempDir dir;
  const fs::path db = dir / "prefs.db";
  auto store = openAt(db);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store->setValue("k" + std::to_string(i), i));
  ASSERT_TRUE(store->removeValue("k0"));
  ASSERT_TRUE(store->synchronize());

  // A copy of the files as they stand on disk (database and write-ahead log),
  // taken while the store is still open, holds every synchronized write.
  const fs::path copy = dir / "copy" / "prefs.db";
  writeFile(copy, readFile(db));
  // SQLite looks for the log under the database's path with "-wal" added, so the copied log has to
  // be named after the copied database.
  writeFile(copy.string() + "-wal", readFile(db.string() + "-wal"));
  auto fromFile = openAt(copy);
  // 200 keys were written and k0 was removed, which leaves 199.
  EXPECT_EQ(fromFile->allKeys().size(), 199u);
  EXPECT_EQ(fromFile->value("k199"), json(199));
  EXPECT_EQ(fromFile->value("k0"), std::nullopt);
}

TEST(SqlitePreferences, CreatesPrivateFoldersAndFiles) {
  TempDir dir;
  // Two folder levels are missing, so the mode of the intermediate folder is checked too.
  const fs::path db = dir / "outer" / "inner" / "prefs.db";
  auto store = openAt(db);
  ASSERT_TRUE(store->setValue("k", "v"));
  EXPECT_EQ(permissions(dir / "outer"), 0700u);
  EXPECT_EQ(permissions(dir / "outer" / "inner"), 0700u);
  EXPECT_EQ(permissions(db), 0600u);
  // SQLite gives its log the database file's mode.
  EXPECT_EQ(permissions(db.string() + "-wal"), 0600u);
  // The folder we were given keeps its own mode.
  EXPECT_EQ(permissions(dir.path()), 0700u);
}

TEST(SqlitePreferences, OpenFailsWithAnErrorWhenThePathCannotHoldAFile) {
  TempDir dir;
  writeFile(dir / "plain-file", "not a folder");
  // Both ways of opening must fail alike. The trouble is a plain file where a folder should be, so
  // the error is a POSIX one and there is no database to move aside.
  for (bool recover : {false, true}) {
    Error error;
    // Starts with a value that is not empty, so that the check below shows that openOrRecover()
    // cleared it.
    fs::path movedAside = "untouched";
    auto store = recover ? SqlitePreferences::openOrRecover(dir / "plain-file" / "prefs.db", &error,
                                                            &movedAside)
                         : SqlitePreferences::open(dir / "plain-file" / "prefs.db", &error);
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(error.domain, kPosixErrorDomain);
    EXPECT_NE(error.description.find("plain-file"), std::string::npos) << error.description;
    if (recover) {
      EXPECT_TRUE(movedAside.empty());
    }
  }
  EXPECT_EQ(readFile(dir / "plain-file"), "not a folder");
}

// Overwrites the bytes of a page in the middle of a database file, as a torn
// write or a bad sector would.
void damagePages(const fs::path& db) {
  std::string bytes = readFile(db);
  ASSERT_GT(bytes.size(), 8u * 4096u);
  // Overwrites bytes 8192 to 24575, which are blocks 3 to 6 of 4096 bytes. The start of the file,
  // with SQLite's header and the schema, stays as it was, so the file still looks like a database.
  // The size check above keeps the damage away from the end.
  std::fill(bytes.begin() + 2 * 4096, bytes.begin() + 6 * 4096, '\xa5');
  writeFile(db, bytes);
}

TEST(SqlitePreferences, DamagedFilesAreMovedAsideAndAFreshStoreOpens) {
  // Each function gets a path in a new, empty folder and has to leave a damaged file there.
  struct DamageCase {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<DamageCase> cases = {
      {"text file", [](const fs::path& db) { writeFile(db, "this is not a database"); }},
      {"random block with a stale log",
       [](const fs::path& db) {
         writeFile(db, std::string(8192, '\x37'));
         writeFile(db.string() + "-wal", std::string(4096, '\x11'));
       }},
      {"database with damaged pages",
       [](const fs::path& db) {
         {
           // The store closes at the end of this block, before the damage is done. Closing the
           // last connection moves the log's content into the main file, so the rows are really in
           // the bytes that get overwritten.
           auto store = openAt(db);
           // 2000 values of 40 characters are 80,000 bytes of text alone, more than the 32,768
           // that damagePages() asks for.
           for (int i = 0; i < 2000; ++i)
             ASSERT_TRUE(store->setValue("key-" + std::to_string(i), std::string(40, 'x')));
         }
         damagePages(db);
       }},
      {"database whose preferences table has other columns",
       [](const fs::path& db) {
         // A real database made by the store, edited in place so that the
         // table's recorded schema no longer names a value column.
         { ASSERT_TRUE(openAt(db)->setValue("k", 1)); }
         std::string bytes = readFile(db);
         const std::string column = "value TEXT NOT NULL";
         auto at = bytes.find(column);
         ASSERT_NE(at, std::string::npos);
         // Both texts have the same length, so nothing else in the file moves and SQLite can still
         // read it. Only the column name no longer fits.
         bytes.replace(at, column.size(), "other TEXT NOT NULL");
         writeFile(db, bytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir / "prefs.db";
    c.damage(db);
    // Taken before the first open, as the reference for both checks: that open() leaves the file
    // alone and that the file moved aside is the same one.
    const std::string damagedBytes = readFile(db);
    const std::string damagedLog = readFile(db.string() + "-wal");

    Error error;
    // Plain open() refuses the file and reports an SQLite error; replacing the file is left to
    // openOrRecover().
    EXPECT_EQ(SqlitePreferences::open(db, &error), nullptr);
    EXPECT_EQ(error.domain, kSqliteErrorDomain);
    // Compared as booleans: a failure would print the whole file.
    EXPECT_TRUE(readFile(db) == damagedBytes) << "open alone must not alter the file";

    fs::path movedAside;
    auto store = SqlitePreferences::openOrRecover(db, &error, &movedAside);
    ASSERT_NE(store, nullptr) << error.description;
    EXPECT_EQ(movedAside.parent_path(), dir.path());
    // rfind() with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(movedAside.filename().string().rfind("prefs.db.corrupt-", 0), 0u) << movedAside;
    EXPECT_TRUE(readFile(movedAside) == damagedBytes);
    // A stale log beside the fresh file would be replayed into it.
    if (!damagedLog.empty()) {
      EXPECT_FALSE(readFile(db.string() + "-wal") == damagedLog);
    }

    // What the damaged file still held comes along unchanged, nothing else.
    auto salvaged = store->allKeys();
    // How many rows survive is left open; the list may be empty, and then this loop checks
    // nothing. Only the case with damaged pages stores keys that start with "key-". The "k" of the
    // case with other columns would fail here if it came along.
    for (const auto& key : salvaged) {
      EXPECT_EQ(key.rfind("key-", 0), 0u) << key;
      EXPECT_EQ(store->value(key), nlohmann::json(std::string(40, 'x'))) << key;
    }
    ASSERT_TRUE(store->setValue("after", "recovery"));
    // Closed before reopening, so that the salvaged keys and the new one have to be in the fresh
    // file. The comparison is exact: a key missing or added after recovery fails it.
    store.reset();
    auto reopened = openAt(db);
    salvaged.push_back("after");
    auto keys = reopened->allKeys();
    std::sort(keys.begin(), keys.end());
    std::sort(salvaged.begin(), salvaged.end());
    EXPECT_EQ(keys, salvaged);
  }
}

TEST(SqlitePreferences, OpenOrRecoverLeavesAHealthyFileAlone) {
  TempDir dir;
  const fs::path db = dir / "prefs.db";
  { ASSERT_TRUE(openAt(db)->setValue("k", "v")); }
  Error error;
  // As above, a value that must be cleared: empty means that nothing was moved.
  fs::path movedAside = "untouched";
  auto store = SqlitePreferences::openOrRecover(db, &error, &movedAside);
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(movedAside.empty());
  EXPECT_EQ(store->value("k"), json("v"));
}

TEST(SqlitePreferences, UnreadableRowsAreSkippedAtLoad) {
  TempDir dir;
  const fs::path db = dir / "prefs.db";
  {
    auto store = openAt(db);
    ASSERT_TRUE(store->setValue("good", "fine"));
    ASSERT_TRUE(store->setValue("broken", "marker-7f3c"));
    ASSERT_TRUE(store->setValue("null", "zz"));
  }
  // Rewrites stored JSON text in place, same length so the row stays well
  // formed for SQLite while its text no longer reads as a storable value.
  std::string bytes = readFile(db);
  // The lengths match: 13 characters for the marker with its quotes, 4 for "zz" with its quotes
  // and for null. The first result is not valid JSON. The second is, but null stands for an absent
  // key and so is no value to load.
  for (auto [from, to] : {std::pair<std::string, std::string>{"\"marker-7f3c\"", "{marker-7f3c\""},
                          {"\"zz\"", "null"}}) {
    auto at = bytes.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    // The text has to occur exactly once, or the edit might hit some other bytes and leave the row
    // as it was.
    ASSERT_EQ(bytes.find(from, at + 1), std::string::npos) << from;
    bytes.replace(at, from.size(), to);
  }
  writeFile(db, bytes);

  auto store = openAt(db);
  EXPECT_EQ(store->allKeys(), std::vector<std::string>{"good"});
  EXPECT_EQ(store->value("good"), json("fine"));
  // A skipped row does not block writing the key again.
  ASSERT_TRUE(store->setValue("broken", "repaired"));
  // Opened while the first store is still open, so the repaired row is read from the file.
  EXPECT_EQ(openAt(db)->value("broken"), json("repaired"));
}

TEST(SqlitePreferences, ConcurrentWritersLoseNothing) {
  TempDir dir;
  const fs::path db = dir / "prefs.db";
  auto store = openAt(db);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread number in the key keeps the threads' keys apart, so each thread can expect to
        // read back its own value at once, whatever the others do.
        std::string key = std::to_string(t) + ":" + std::to_string(i);
        EXPECT_TRUE(store->setValue(key, i));
        EXPECT_EQ(store->value(key), json(i));
        // Removes the keys for i = 0, 10, ... 90, ten for each thread, so that removals are mixed
        // in with the writes.
        if (i % 10 == 0) {
          EXPECT_TRUE(store->removeValue(key));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 * (100 - 10) = 360 keys remain. The count must hold in the running store and again after
  // reopening.
  const std::size_t expected = kThreads * (kPerThread - kPerThread / 10);
  EXPECT_EQ(store->allKeys().size(), expected);
  store.reset();
  EXPECT_EQ(openAt(db)->allKeys().size(), expected);
}

TEST(SqlitePreferences, AFullDiskFailsAWriteClearlyAndLosesNothing) {
  TempDir dir;
  const fs::path db = dir / "prefs.sqlite3";
  {
    auto store = openAt(db);
    ASSERT_TRUE(store->setValue("kept", "before"));
    ASSERT_TRUE(store->setValue("replaced", 1));
  }
  // The child's files cannot grow past 256 KiB: a large value does not fit.
  const std::string large(1 << 20, 'x');
  // The limit applies in a child process, so the test itself can go on writing. The large value is
  // 1 MiB, four times the limit. The child answers by exit code: 10 the open failed, 11 a write
  // succeeded, 12 the error was incomplete, 13 the store's values changed, 0 all as expected.
  const auto child = vantrel::testing::runWithFileSizeLimit(256 * 1024, [&] {
    Error error;
    auto store = SqlitePreferences::open(db, &error);
    if (!store) return 10;
    struct Write {
      const char* name;
      std::function<bool(Error*)> run;
    };
    const Write writes[] = {
        {"new key", [&](Error* e) { return store->setValue("large", large, e); }},
        {"replacement", [&](Error* e) { return store->setValue("replaced", large, e); }},
    };
    for (const auto& write : writes) {
      // Cleared for each write, so that the second one is not judged by the error of the first.
      error = {};
      if (write.run(&error)) return 11;
      if (error.domain != kSqliteErrorDomain || error.code == 0 || error.description.empty())
        return 12;
      // Memory did not change either.
      if (store->value("large") || store->value("replaced") != json(1)) return 13;
    }
    return 0;
  });
  // The exit code means something only if the child ended by itself, so this is checked first.
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.exitCode, 0);

  // The parent opens the same file without the limit and must find the values from before the
  // child ran.
  auto store = openAt(db);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->value("kept"), json("before"));
  EXPECT_EQ(store->value("replaced"), json(1));
  EXPECT_EQ(store->value("large"), std::nullopt);
  // And the store goes on working once there is room.
  EXPECT_TRUE(store->setValue("after", true));
}

}  // namespace
}  // namespace vantrel::platform
