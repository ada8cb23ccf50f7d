#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vantrel::devserver {

struct User {
  std::int64_t id = 0;
  std::string email;
  std::string name;
  bool disabled = false;
};

// What the service keeps: users with their password hashes, the tokens of
// signed-in devices (as hashes), and the tracking records it received. One
// SQLite database; every statement is prepared, every change a transaction.
// Safe to use from the server's worker threads.
class Store {
 public:
  // Opens (creating if need be) the database at `file`; nothing, with the
  // reason in `error`, when it cannot be used. A token is known for
  // `tokenLifetime` after it was issued, and never after.
  static std::unique_ptr<Store> open(const std::filesystem::path& file,
                                     std::chrono::seconds tokenLifetime, std::string* error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates the user, or gives an existing one the new password hash and
  // name. False when the database refuses.
  bool putUser(const std::string& email, const std::string& name, const std::string& passwordHash);

  enum class SignIn { kSignedIn, kWrongCredentials, kDisabled, kFailed };
  // Checks the password; on success `user` is set. An unknown address costs
  // as much time as a wrong password.
  SignIn signIn(const std::string& email, const std::string& password, User* user);

  // A new random token for the user, or nothing when it cannot be made.
  // Tokens past their lifetime go at the same time.
  std::optional<std::string> issueToken(std::int64_t userId, const std::string& deviceId);
  // The user a token belongs to, when it is known, not past its lifetime,
  // and the user is enabled.
  std::optional<User> userForToken(const std::string& token);
  // True when the token was known, not past its lifetime, and is now revoked.
  bool revokeToken(const std::string& token);

  enum class Stored { kStored, kAlreadyStored, kFailed };
  // Keeps one tracking record (its JSON text); the same text twice is kept
  // once, so a record sent again after a lost answer is not counted twice.
  Stored storeTrackingRecord(const std::string& record, const std::string& trackingHash,
                             std::optional<std::int64_t> userId, const std::string& deviceId,
                             const std::string& applicationId);

 private:
  Store(sqlite3* db, std::chrono::seconds tokenLifetime) : db_(db), tokenLifetime_(tokenLifetime) {}
  // The issue time (seconds since the epoch) a token must be younger than.
  std::int64_t oldestLiveToken() const;

  sqlite3* db_;
  const std::chrono::seconds tokenLifetime_;
  std::mutex mutex_;
};

}  // namespace vantrel::devserver
