#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace vantrel::platform {

// The application's standard preferences store, shared with the web
// application's key-value storage. A value keeps its JSON type: a string
// holding JSON text stays a string, a dictionary stays a dictionary. JSON
// null is not a storable value.
//
// Reads answer from memory and never fail. A write that answers false has
// changed nothing, in memory or on disk, and fills `*error` when error is
// non-null (the store's own domain and code, or kPosixErrorDomain): values
// stored before it stay readable. Every operation may be called from any
// thread; each one is atomic.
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
  // nothing. A null `value` removes the key.
  [[nodiscard]] virtual bool setValue(const std::string& key, const nlohmann::json& value,
                                      Error* error = nullptr) = 0;

  // Removes `key` (nothing happens when it is absent). Durable like setValue.
  [[nodiscard]] virtual bool removeValue(const std::string& key, Error* error = nullptr) = 0;

  // Removes every key of `keys` in one transaction: all or none.
  [[nodiscard]] virtual bool removeValues(const std::vector<std::string>& keys,
                                          Error* error = nullptr) = 0;

  // Every key currently stored, in no defined order.
  virtual std::vector<std::string> allKeys() const = 0;

  // Makes every committed write durable against power loss too.
  [[nodiscard]] virtual bool synchronize(Error* error = nullptr) = 0;
};

}  // namespace vantrel::platform
