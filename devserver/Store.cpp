/*
 * Keeps users, sign-in tokens and tracking records in SQLite through one connection shared by all
 * callers. Store::open prepares the schema before a Store exists; after that, each public method
 * takes mutex_, binds and steps short-lived Statements, and finalizes them before the lock is
 * released. Tokens are stored and looked up by their SHA-256 only, and issuing, looking up and
 * revoking share the cutoff from oldestLiveToken.
 */
#include "Store.h"

#include <chrono>

#include "Secrets.h"

namespace vantrel::devserver {

namespace {

// Runs at every open, so each statement must be harmless on an existing database; changing a
// column here does not alter a table already there. SQLite sets foreign_keys per connection, and
// without it the ON DELETE rules do nothing. NOCASE makes addresses differing only in ASCII case
// one user.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  disabled INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tracking (
  id INTEGER PRIMARY KEY,
  record TEXT NOT NULL UNIQUE,
  tracking_hash TEXT NOT NULL,
  user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  device_id TEXT NOT NULL,
  application_id TEXT NOT NULL,
  received_at INTEGER NOT NULL
);
)sql";

// Wall-clock seconds, since the stored times must still compare correctly after a restart.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One prepared statement, finalized when it goes.
class Statement {
 public:
  // A failed prepare leaves a null statement: binds then do nothing and step reports SQLITE_ERROR,
  // so callers need to check only the result of step.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  // Parameters count from 1, columns from 0. SQLITE_TRANSIENT makes SQLite copy the text, so the
  // caller's string need not outlive the call.
  Statement& bind(int index, const std::string& text) {
    if (statement_)
      sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    if (statement_) sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  Statement& bindNull(int index) {
    if (statement_) sqlite3_bind_null(statement_, index);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return statement_ ? sqlite3_step(statement_) : SQLITE_ERROR; }
  // Column values may be read only after step has returned SQLITE_ROW.
  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  std::string text(int column) const {
    // The text is fetched before its length, because fetching may convert the value and change the
    // byte count. NULL becomes an empty string.
    const auto* bytes = sqlite3_column_text(statement_, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string();
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// The query must select id, email, name and disabled first, in this order; further columns may
// follow, as the password hash does in signIn.
User userFromRow(const Statement& row) {
  return User{row.integer(0), row.text(1), row.text(2), row.integer(3) != 0};
}

}  // namespace

std::unique_ptr<Store> Store::open(const std::filesystem::path& file,
                                   std::chrono::seconds tokenLifetime, std::string* error) {
  sqlite3* db = nullptr;
  const int opened =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // A failed open can still hand back a handle, which carries the message and must be closed;
  // closing null does nothing.
  if (opened != SQLITE_OK) {
    *error = file.string() + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(opened));
    sqlite3_close(db);
    return nullptr;
  }
  // Waits up to five seconds for another connection's lock; set before the schema runs, so that
  // waits too.
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = file.string() + ": " + (message ? message : "cannot set up the database");
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  // The constructor is private, which rules out make_unique. The Store owns the connection from
  // here.
  return std::unique_ptr<Store>(new Store(db, tokenLifetime));
}

// sqlite3_close refuses while statements are open; none are, as each lives inside one method call.
Store::~Store() { sqlite3_close(db_); }

bool Store::putUser(const std::string& email, const std::string& name,
                    const std::string& passwordHash) {
  std::lock_guard lock(mutex_);
  // On conflict only the name and hash change: the row keeps its id, so its tokens stay valid, and
  // a disabled user stays disabled.
  Statement statement(db_,
                      "INSERT INTO users (email, name, password_hash, created_at) "
                      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(email) DO UPDATE SET "
                      "name = excluded.name, password_hash = excluded.password_hash");
  return statement.bind(1, email).bind(2, name).bind(3, passwordHash).bind(4, now()).step() ==
         SQLITE_DONE;
}

Store::SignIn Store::signIn(const std::string& email, const std::string& password, User* user) {
  std::optional<User> found;
  std::string hash;
  {
    std::lock_guard lock(mutex_);
    Statement statement(
        db_, "SELECT id, email, name, disabled, password_hash FROM users WHERE email = ?1");
    const int step = statement.bind(1, email).step();
    // SQLITE_DONE means no such user and goes on to the password check; other results are database
    // errors, not wrong credentials.
    if (step == SQLITE_ROW) {
      found = userFromRow(statement);
      hash = statement.text(4);
    } else if (step != SQLITE_DONE) {
      return SignIn::kFailed;
    }
  }
  // The slow hash runs outside the lock, and for an unknown address too.
  static const std::string unknownUserHash = hashPassword("no such user").value_or("");
  // verifyPassword stands first so that && cannot skip it for an unknown address; `found` then
  // refuses such an address whatever the hash says.
  const bool matches = verifyPassword(password, found ? hash : unknownUserHash) && found;
  if (!matches) return SignIn::kWrongCredentials;
  // Told only after the password matched, so a wrong password does not reveal that the account is
  // disabled.
  if (found->disabled) return SignIn::kDisabled;
  *user = *found;
  return SignIn::kSignedIn;
}

// With a lifetime of 10 s, a token issued at 100 is live at 109 (cutoff 99) and expired at 110
// (cutoff 100). Lookups therefore use > and the cleanup uses <=.
std::int64_t Store::oldestLiveToken() const { return now() - tokenLifetime_.count(); }

std::optional<std::string> Store::issueToken(std::int64_t userId, const std::string& deviceId) {
  auto token = randomHex(32);
  if (!token) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Expired tokens are never answered again; dropping them here keeps the
  // table to the devices that are signed in.
  Statement expired(db_, "DELETE FROM tokens WHERE created_at <= ?1");
  // The result is not checked: a failed cleanup need not stop a sign-in, since lookups test the
  // age themselves.
  expired.bind(1, oldestLiveToken()).step();
  Statement statement(db_,
                      "INSERT INTO tokens (token_hash, user_id, device_id, created_at) "
                      "VALUES (?1, ?2, ?3, ?4)");
  // Only the hash is stored, so the returned token cannot be recovered from the database later.
  if (statement.bind(1, sha256Hex(*token))
          .bind(2, userId)
          .bind(3, deviceId)
          .bind(4, now())
          .step() != SQLITE_DONE)
    return std::nullopt;
  return token;
}

std::optional<User> Store::userForToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  Statement statement(db_,
                      "SELECT users.id, users.email, users.name, users.disabled FROM tokens "
                      "JOIN users ON users.id = tokens.user_id "
                      "WHERE tokens.token_hash = ?1 AND tokens.created_at > ?2");
  if (statement.bind(1, sha256Hex(token)).bind(2, oldestLiveToken()).step() != SQLITE_ROW)
    return std::nullopt;
  const User user = userFromRow(statement);
  // Checked at each lookup, so disabling a user also shuts out tokens issued earlier.
  if (user.disabled) return std::nullopt;
  return user;
}

bool Store::revokeToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  Statement statement(db_, "DELETE FROM tokens WHERE token_hash = ?1 AND created_at > ?2");
  // A DELETE that matches nothing also ends in SQLITE_DONE, so the change count decides. That
  // count belongs to the connection, so it must be read under the same lock.
  return statement.bind(1, sha256Hex(token)).bind(2, oldestLiveToken()).step() == SQLITE_DONE &&
         sqlite3_changes(db_) == 1;
}

Store::Stored Store::storeTrackingRecord(const std::string& record, const std::string& trackingHash,
                                         std::optional<std::int64_t> userId,
                                         const std::string& deviceId,
                                         const std::string& applicationId) {
  std::lock_guard lock(mutex_);
  Statement statement(db_,
                      "INSERT INTO tracking (record, tracking_hash, user_id, device_id, "
                      "application_id, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                      "ON CONFLICT(record) DO NOTHING");
  statement.bind(1, record)
      .bind(2, trackingHash)
      .bind(4, deviceId)
      .bind(5, applicationId)
      .bind(6, now());
  if (userId) {
    statement.bind(3, *userId);
  } else {
    statement.bindNull(3);
  }
  if (statement.step() != SQLITE_DONE) return Stored::kFailed;
  // DO NOTHING leaves the change count at 0 for a record already there; the first copy keeps its
  // user and time.
  return sqlite3_changes(db_) == 1 ? Stored::kStored : Stored::kAlreadyStored;
}

}  // namespace vantrel::devserver
