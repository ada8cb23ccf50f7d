#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::platform {

// The application's standard preferences store, shared with the web
// application's key-value storage. A value keeps its JSON type: a string
// holding JSON text stays a string, a dictionary stays a dictionary. JSON
// null is not a storable value.
class Preferences {
 public:
  virtual ~Preferences() = default;

  // The value under `key`, or nothing when the key is absent.
  virtual std::optional<nlohmann::json> value(const std::string& key) const = 0;

  // The value under `key` when it is a string; nothing otherwise.
  std::optional<std::string> string(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }

  // Stores `value` under `key`, replacing any earlier value. The write is a
  // committed transaction when this returns: an application crash loses
  // nothing. A null `value` removes the key. Answers false when the store
  // could not write (the in-memory view is unchanged then).
  virtual bool setValue(const std::string& key, const nlohmann::json& value) = 0;

  // Removes `key` (nothing happens when it is absent). Durable like setValue.
  virtual bool removeValue(const std::string& key) = 0;

  // Removes every key of `keys` in one transaction.
  virtual bool removeValues(const std::vector<std::string>& keys) = 0;

  // Every key currently stored, in no defined order.
  virtual std::vector<std::string> allKeys() const = 0;

  // Makes every committed write durable against power loss too.
  virtual bool synchronize() = 0;
};

}  // namespace vantrel::platform
