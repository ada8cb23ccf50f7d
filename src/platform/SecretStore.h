#pragma once

#include <optional>
#include <string>

#include "platform/Error.h"

namespace vantrel::platform {

// A small private store for secrets, such as the user's authentication token,
// kept apart from the preferences so that the web application can never read
// them. Each secret is a byte string under a name.
//
// Names are made of the characters A-Z, a-z, 0-9, '_', '.' and '-' only, and
// are neither "." nor ".."; other names are refused by every operation.
//
// Implementations never write a secret's value to a log or into an Error.
// Every operation may be called from any thread at any time; concurrent
// writes of the same name leave one of the written values in place.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Returns the value stored under "name". Returns nothing when there is no
  // such secret, when "name" is not a valid name, or when the stored value
  // cannot be read. An empty value is a value: it is returned as "".
  virtual std::optional<std::string> secret(const std::string& name) const = 0;

  // Stores "value" under "name", replacing any earlier value. On success
  // returns true, and the new value survives a crash or power loss from then
  // on. On failure returns false, fills "*error" when error is non-null, and
  // leaves the earlier value (or its absence) in place.
  [[nodiscard]] virtual bool setSecret(const std::string& name, const std::string& value,
                                       Error* error) = 0;

  // Removes the secret under "name". Returns true when it is gone, including
  // when there was none. On failure returns false and fills "*error" when
  // error is non-null.
  [[nodiscard]] virtual bool removeSecret(const std::string& name, Error* error) = 0;
};

}  // namespace vantrel::platform
