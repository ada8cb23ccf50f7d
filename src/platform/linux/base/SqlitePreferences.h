#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Error.h"
#include "platform/Export.h"
#include "platform/Preferences.h"

// Opaque SQLite handles: declared here so that this header does not bring
// sqlite3.h to every file that holds a store.
struct sqlite3;
struct sqlite3_stmt;

namespace vantrel::platform {

// The domain of errors reported by SQLite; the code is SQLite's result code.
inline constexpr const char* kSqliteErrorDomain = "NSSQLiteErrorDomain";

// A preference read back from a damaged store file.
struct SalvagedRow {
  std::string key;
  nlohmann::json value;
};

// Preferences kept in one SQLite database file, in a table
// preferences(key TEXT PRIMARY KEY, value TEXT NOT NULL) holding the JSON
// text of each value. Every value is also held in memory, so reads never
// touch the disk. The memory view reflects the file as it was at open plus
// this instance's own writes: another instance on the same file sees them
// only once it is opened anew. Safe to use from several threads.
class VANTREL_EXPORT SqlitePreferences final : public Preferences {
 public:
  // Opens (creating when needed) the store at `path`. Missing parent folders
  // are created with mode 0700 and a new file with mode 0600. On failure
  // answers nullptr and fills `error`: errno values in kPosixErrorDomain for
  // the folders and the file, SQLite result codes in kSqliteErrorDomain. A
  // damaged database file is reported, never altered (SQLite may still drop
  // an unreadable log file beside it).
  [[nodiscard]] static std::unique_ptr<SqlitePreferences> open(const std::filesystem::path& path,
                                                               Error* error);

  // Like open, but when the file at `path` is damaged (not a database, a
  // corrupt one, one whose preferences table has another shape, or a
  // symbolic link, which open refuses with ELOOP), renames
  // it and its companion journal files to "<name>.corrupt-<UTC timestamp>"
  // in the same folder and opens an empty store in its place. The renamed
  // path goes to `movedAside` when given, even if opening afresh then fails
  // (left empty when nothing moved).
  // Failures that are not the file's fault (permissions, a full disk, a lock
  // held too long) are answered like open does, and nothing is moved.
  // Every row still readable in the moved file is copied into the fresh
  // store; `recovery`, when given, learns what was wrong and how many
  // preferences were saved, for the log.
  struct Recovery {
    Error damage;
    std::size_t salvaged = 0;
  };
  [[nodiscard]] static std::unique_ptr<SqlitePreferences> openOrRecover(
      const std::filesystem::path& path, Error* error, std::filesystem::path* movedAside = nullptr,
      Recovery* recovery = nullptr);

  ~SqlitePreferences() override;
  SqlitePreferences(const SqlitePreferences&) = delete;
  SqlitePreferences& operator=(const SqlitePreferences&) = delete;

  std::optional<nlohmann::json> value(const std::string& key) const override;
  // Also answers false, storing nothing, for values JSON text cannot carry
  // faithfully: NaN or infinite numbers, invalid UTF-8 in a string, binary
  // (kSqliteErrorDomain, SQLITE_MISMATCH). A failed write of SQLite has
  // kSqliteErrorDomain and SQLite's primary result code (SQLITE_FULL for a
  // full disk).
  [[nodiscard]] bool setValue(const std::string& key, const nlohmann::json& value,
                              Error* error = nullptr) override;
  [[nodiscard]] bool removeValue(const std::string& key, Error* error = nullptr) override;
  [[nodiscard]] bool removeValues(const std::vector<std::string>& keys,
                                  Error* error = nullptr) override;
  std::vector<std::string> allKeys() const override;
  [[nodiscard]] bool synchronize(Error* error = nullptr) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct DatabaseCloser {
    void operator()(sqlite3* db) const;
  };
  struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const;
  };
  using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
  using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

  static std::unique_ptr<SqlitePreferences> openStore(const std::filesystem::path& path,
                                                      Error* error, bool* damaged);

  SqlitePreferences(std::filesystem::path path, Database db);
  bool prepare(Error* error, bool* damaged);
  bool load(Error* error, bool* damaged);
  bool deleteKey(const std::string& key, Error* error);
  // Stores rows read from a damaged file; answers how many were stored.
  std::size_t salvage(std::vector<SalvagedRow> rows);
  bool step(sqlite3_stmt* statement, const char* what, Error* error);
  void rollbackIfOpen();

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, nlohmann::json> cache_;
  // Declared before the statements so that it is closed after they are
  // finalized: SQLite refuses to close a connection with live statements.
  Database db_;
  Statement upsert_;
  Statement delete_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
};

}  // namespace vantrel::platform
