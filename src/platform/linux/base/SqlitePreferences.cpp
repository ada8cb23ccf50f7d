#include "platform/linux/base/SqlitePreferences.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "platform/JsonText.h"
#include "platform/linux/base/PosixFiles.h"

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

// Long enough to ride out another process's checkpoint or short write, short
// enough that a stuck lock surfaces as a failed write instead of a hang.
constexpr int kBusyTimeoutMs = 2000;

Error sqliteError(sqlite3* db, int code, const std::string& what) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return {kSqliteErrorDomain, code & 0xff, what + ": " + message};
}

// Damage lies in the file itself, so moving the file aside cures it; any other
// failure (permissions, disk full, locks) would follow a fresh file too.
bool isDamage(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool syncDirectory(const fs::path& directory, Error* error) {
  if (const int failure = posix::syncDirectory(directory)) {
    setError(error, errorFromErrno(failure, directory.string()));
    return false;
  }
  return true;
}

// SQLite would create the file 0644, and gives its journal files the mode of
// the database file: creating it ourselves keeps all of them private.
bool createPrivateFile(const fs::path& file, Error* error) {
  posix::UniqueFd fd(
      ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    if (errno == EEXIST) return true;
    setError(error, errorFromErrno(errno, file.string()));
    return false;
  }
  if (::fchmod(fd.get(), 0600) != 0) {
    setError(error, errorFromErrno(errno, file.string()));
    return false;
  }
  // A new file whose folder entry is lost on power loss would lose every
  // value later checkpointed into it.
  return syncDirectory(file.parent_path(), error);
}

// Runs one statement to completion; the first column of its first row goes
// to `firstRow` when given.
int execute(sqlite3* db, const char* sql, std::string* firstRow = nullptr) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return rc;
  }
  bool first = true;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    if (first && firstRow != nullptr) {
      const unsigned char* text = sqlite3_column_text(raw, 0);
      *firstRow = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    first = false;
  }
  sqlite3_finalize(raw);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// JSON text would silently turn these into something else (NaN and the
// infinities into null, binary into an object), so they are refused.
bool storable(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& element : value) {
        if (!storable(element)) return false;
      }
      return true;
    default:
      return true;
  }
}

int bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  // SQLITE_STATIC: the caller's string outlives the step, and the bindings
  // are cleared before it goes.
  return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC,
                             SQLITE_UTF8);
}

// Leaves a shared statement ready for the next call whatever path the
// current one takes, and drops the bound pointers before they dangle.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* statement_;
};

bool stepToDone(sqlite3_stmt* statement) {
  StatementUse use(statement);
  return sqlite3_step(statement) == SQLITE_DONE;
}

std::string utcTimestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
  return buffer;
}

bool existsNoFollow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// SQLite's companion files, named after the database file. A stale write-ahead
// log left beside a fresh database would be replayed into it, so they move
// together with the damaged file.
constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

bool moveAside(const fs::path& path, fs::path* movedTo, Error* error) {
  std::string base = path.string() + ".corrupt-" + utcTimestamp();
  fs::path target = base;
  for (int attempt = 1; existsNoFollow(target); ++attempt) {
    target = base + "-" + std::to_string(attempt);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) {
    setError(error, errorFromErrno(errno, path.string()));
    return false;
  }
  *movedTo = target;
  for (const char* suffix : kCompanionSuffixes) {
    fs::path companion = path.string() + suffix;
    if (!existsNoFollow(companion)) continue;
    fs::path companionTarget = target.string() + suffix;
    if (::rename(companion.c_str(), companionTarget.c_str()) != 0) {
      setError(error, errorFromErrno(errno, companion.string()));
      return false;
    }
  }
  return syncDirectory(path.parent_path(), error);
}

// A damaged file is read for what it still holds; row ids are probed one by
// one past an unreadable page, up to this many in a row without finding one,
// so that a file whose last row id cannot be read still costs a bounded
// time. Far more rows than one damaged page of a preferences store holds.
constexpr sqlite3_int64 kMaximumFailedProbes = 1 << 16;

// Every row of the preferences table in `file` that can still be read. A scan
// stops at the first unreadable page, so after each stop it seeks on from the
// next row id until rows come again or the last row id is passed.
std::vector<SalvagedRow> readableRows(const fs::path& file) {
  std::vector<SalvagedRow> rows;
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (opened != SQLITE_OK) return rows;

  sqlite3_int64 last = std::numeric_limits<sqlite3_int64>::max();
  {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT max(rowid) FROM preferences", -1, &query, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW)
      last = sqlite3_column_int64(query, 0);
    sqlite3_finalize(query);
  }
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(
          db.get(), "SELECT rowid, key, value FROM preferences WHERE rowid > ?1 ORDER BY rowid", -1,
          &query, nullptr) != SQLITE_OK) {
    sqlite3_finalize(query);
    return rows;
  }
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> scan(query, sqlite3_finalize);
  sqlite3_int64 after = 0;
  for (sqlite3_int64 failedProbes = 0; failedProbes < kMaximumFailedProbes; ++failedProbes) {
    sqlite3_bind_int64(query, 1, after);
    int rc;
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
      failedProbes = 0;
      after = sqlite3_column_int64(query, 0);
      const char* key = reinterpret_cast<const char*>(sqlite3_column_text(query, 1));
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(query, 2));
      if (key == nullptr || text == nullptr) continue;
      auto value = nlohmann::json::parse(
          std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(query, 2))), nullptr,
          /*allow_exceptions=*/false);
      if (value.is_discarded() || value.is_null()) continue;
      rows.push_back({std::string(key, static_cast<std::size_t>(sqlite3_column_bytes(query, 1))),
                      std::move(value)});
    }
    sqlite3_reset(query);
    if (rc == SQLITE_DONE || after >= last) break;
    ++after;  // the row after the last one read lies on an unreadable page
  }
  return rows;
}

}  // namespace

void SqlitePreferences::DatabaseCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void SqlitePreferences::StatementFinalizer::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

SqlitePreferences::SqlitePreferences(fs::path path, Database db)
    : path_(std::move(path)), db_(std::move(db)) {}

SqlitePreferences::~SqlitePreferences() = default;

std::unique_ptr<SqlitePreferences> SqlitePreferences::open(const fs::path& path, Error* error) {
  bool damaged = false;
  return openStore(path, error, &damaged);
}

std::unique_ptr<SqlitePreferences> SqlitePreferences::openOrRecover(const fs::path& path,
                                                                    Error* error,
                                                                    fs::path* movedAside,
                                                                    Recovery* recovery) {
  if (movedAside != nullptr) movedAside->clear();
  if (recovery != nullptr) *recovery = {};
  bool damaged = false;
  Error first;
  auto store = openStore(path, &first, &damaged);
  if (store != nullptr) return store;
  if (!damaged) {
    setError(error, std::move(first));
    return nullptr;
  }
  fs::path movedTo;
  bool moved = moveAside(path, &movedTo, error);
  // Reported even when what follows fails: the file is no longer where it was.
  if (movedAside != nullptr) *movedAside = movedTo;
  if (recovery != nullptr) recovery->damage = first;
  if (!moved) return nullptr;
  auto fresh = openStore(path, error, &damaged);
  if (fresh == nullptr) return nullptr;
  const std::size_t salvaged = fresh->salvage(readableRows(movedTo));
  if (recovery != nullptr) recovery->salvaged = salvaged;
  return fresh;
}

std::size_t SqlitePreferences::salvage(std::vector<SalvagedRow> rows) {
  if (rows.empty()) return 0;
  std::lock_guard lock(mutex_);
  // One transaction: the fresh store holds all the salvaged rows or none.
  if (!stepToDone(begin_.get())) return 0;
  for (const auto& row : rows) {
    const std::string text =
        row.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const StatementUse use(upsert_.get());
    if (bindText(upsert_.get(), 1, row.key) != SQLITE_OK ||
        bindText(upsert_.get(), 2, text) != SQLITE_OK ||
        sqlite3_step(upsert_.get()) != SQLITE_DONE) {
      rollbackIfOpen();
      return 0;
    }
  }
  if (!stepToDone(commit_.get())) {
    rollbackIfOpen();
    return 0;
  }
  for (auto& row : rows) cache_.insert_or_assign(std::move(row.key), std::move(row.value));
  return rows.size();
}

std::unique_ptr<SqlitePreferences> SqlitePreferences::openStore(const fs::path& path, Error* error,
                                                                bool* damaged) {
  *damaged = false;
  // The folder may be shared (it need not be the store's own), so only
  // missing folders are made private.
  if (!posix::createPrivateDirectories(path.parent_path(), posix::ExistingFolder::Keep, error))
    return nullptr;
  // A link in the store's place may lead anywhere; it is no store of ours,
  // so it is treated like a damaged file and moved aside.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    *damaged = true;
    setError(error, errorFromErrno(ELOOP, path.string()));
    return nullptr;
  }
  if (!createPrivateFile(path, error)) return nullptr;

  sqlite3* raw = nullptr;
  // No SQLITE_OPEN_CREATE: the file exists with the right mode by now. No
  // mutex inside SQLite: every use of the connection holds mutex_.
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    setError(error, sqliteError(db.get(), rc, "open " + path.string()));
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

  std::unique_ptr<SqlitePreferences> store(new SqlitePreferences(path, std::move(db)));
  if (!store->prepare(error, damaged) || !store->load(error, damaged)) return nullptr;
  return store;
}

bool SqlitePreferences::prepare(Error* error, bool* damaged) {
  sqlite3* db = db_.get();
  auto fail = [&](int rc, const std::string& what) {
    *damaged = isDamage(rc);
    setError(error, sqliteError(db, rc, what));
    return false;
  };

  // The first statement reads the file header, so a file that is no
  // database at all fails here.
  std::string mode;
  if (int rc = execute(db, "PRAGMA journal_mode=WAL", &mode); rc != SQLITE_OK)
    return fail(rc, "journal mode");
  // NORMAL is safe against power loss only with a write-ahead log; where a
  // file system cannot hold one, every commit is synced instead.
  const char* synchronous = mode == "wal" ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL";
  if (int rc = execute(db, synchronous); rc != SQLITE_OK) return fail(rc, "synchronous");

  // Damage inside the b-trees would otherwise surface later as failed writes
  // that no caller can repair; the check is cheap at preference sizes.
  std::string check;
  if (int rc = execute(db, "PRAGMA quick_check", &check); rc != SQLITE_OK)
    return fail(rc, "quick check");
  if (check != "ok") {
    *damaged = true;
    setError(error, {kSqliteErrorDomain, SQLITE_CORRUPT, "quick check: " + check});
    return false;
  }

  if (int rc = execute(db,
                       "CREATE TABLE IF NOT EXISTS preferences("
                       "key TEXT PRIMARY KEY, value TEXT NOT NULL)");
      rc != SQLITE_OK)
    return fail(rc, "create table");

  struct Wanted {
    Statement* slot;
    const char* sql;
  };
  const Wanted wanted[] = {
      {&upsert_,
       "INSERT INTO preferences(key, value) VALUES(?1, ?2) "
       "ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
      {&delete_, "DELETE FROM preferences WHERE key = ?1"},
      // IMMEDIATE takes the write lock up front, so a batch never fails
      // halfway for want of it.
      {&begin_, "BEGIN IMMEDIATE"},
      {&commit_, "COMMIT"},
      {&rollback_, "ROLLBACK"},
  };
  for (const auto& [slot, sql] : wanted) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    slot->reset(raw);
    if (rc != SQLITE_OK) {
      // The table exists by now, so a statement that does not compile means
      // a table of the same name with other columns or constraints.
      bool foreign = (rc & 0xff) == SQLITE_ERROR;
      fail(rc, "prepare");
      *damaged = *damaged || foreign;
      return false;
    }
  }
  return true;
}

bool SqlitePreferences::load(Error* error, bool* damaged) {
  sqlite3* db = db_.get();
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT key, value FROM preferences", -1, &raw, nullptr);
  Statement select(raw);
  if (rc != SQLITE_OK) {
    *damaged = (rc & 0xff) == SQLITE_ERROR || isDamage(rc);
    setError(error, sqliteError(db, rc, "load"));
    return false;
  }
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const char* keyText = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    const char* valueText = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    if (keyText == nullptr || valueText == nullptr) continue;
    // Lengths, not terminators: a key may hold a NUL byte.
    std::string key(keyText, static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
    std::string_view text(valueText, static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)));
    // One unreadable value costs that value only, not the whole store.
    auto value = parseJsonText(text);
    if (!value || value->is_null()) continue;
    cache_.insert_or_assign(std::move(key), std::move(*value));
  }
  if (rc != SQLITE_DONE) {
    *damaged = isDamage(rc);
    setError(error, sqliteError(db, rc, "load"));
    return false;
  }
  return true;
}

std::optional<nlohmann::json> SqlitePreferences::value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = cache_.find(key);
  if (found == cache_.end()) return std::nullopt;
  return found->second;
}

bool SqlitePreferences::step(sqlite3_stmt* statement, const char* what, Error* error) {
  StatementUse use(statement);
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return true;
  setError(error, sqliteError(db_.get(), rc, what));
  return false;
}

bool SqlitePreferences::setValue(const std::string& key, const nlohmann::json& value,
                                 Error* error) {
  if (value.is_null()) return removeValue(key, error);
  // JSON text would silently turn some values into others, so they are refused.
  auto refuse = [error] {
    setError(error, {kSqliteErrorDomain, SQLITE_MISMATCH,
                     "The value cannot be stored: JSON text cannot hold it faithfully."});
    return false;
  };
  if (!storable(value)) return refuse();
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    return refuse();  // a string that is not valid UTF-8
  }

  std::lock_guard lock(mutex_);
  if (bindText(upsert_.get(), 1, key) != SQLITE_OK ||
      bindText(upsert_.get(), 2, text) != SQLITE_OK) {
    sqlite3_clear_bindings(upsert_.get());
    setError(error, sqliteError(db_.get(), SQLITE_NOMEM, "store"));
    return false;
  }
  if (!step(upsert_.get(), "store", error)) return false;
  cache_.insert_or_assign(key, value);
  return true;
}

bool SqlitePreferences::deleteKey(const std::string& key, Error* error) {
  if (bindText(delete_.get(), 1, key) != SQLITE_OK) {
    sqlite3_clear_bindings(delete_.get());
    setError(error, sqliteError(db_.get(), SQLITE_NOMEM, "remove"));
    return false;
  }
  return step(delete_.get(), "remove", error);
}

bool SqlitePreferences::removeValue(const std::string& key, Error* error) {
  std::lock_guard lock(mutex_);
  // Deleted on disk even when absent from memory: another instance may have
  // stored it since this one loaded.
  if (!deleteKey(key, error)) return false;
  cache_.erase(key);
  return true;
}

void SqlitePreferences::rollbackIfOpen() {
  if (sqlite3_get_autocommit(db_.get()) == 0) stepToDone(rollback_.get());
}

bool SqlitePreferences::removeValues(const std::vector<std::string>& keys, Error* error) {
  if (keys.empty()) return true;
  std::lock_guard lock(mutex_);
  if (!step(begin_.get(), "begin", error)) return false;
  for (const auto& key : keys) {
    if (!deleteKey(key, error)) {
      rollbackIfOpen();
      return false;
    }
  }
  if (!step(commit_.get(), "commit", error)) {
    rollbackIfOpen();
    return false;
  }
  for (const auto& key : keys) cache_.erase(key);
  return true;
}

std::vector<std::string> SqlitePreferences::allKeys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  keys.reserve(cache_.size());
  for (const auto& entry : cache_) keys.push_back(entry.first);
  return keys;
}

bool SqlitePreferences::synchronize(Error* error) {
  std::lock_guard lock(mutex_);
  // Commits under synchronous NORMAL sit in the log, written but not synced.
  // Syncing the log file makes every one of them survive power loss, at the
  // cost of one fsync; SQLite's own checkpoints move them into the database
  // later. Without a log (rollback journal, synchronous FULL) every commit is
  // already durable.
  const std::string log = path_.string() + "-wal";
  posix::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) return true;
  if (fd.valid() && ::fsync(fd.get()) == 0) return true;
  setError(error, errorFromErrno(errno, log));
  return false;
}

}  // namespace vantrel::platform
