#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::devserver {

// Undoes one layer of %XX escapes. "+" is an ordinary character here: the
// shell escapes a space as %20, never as "+". A broken escape ("%", "%4",
// "%G1") gives nothing.
std::optional<std::string> percentDecode(std::string_view text);

// The form body the shell sends: "key=value" pairs joined by "&".
//
// The shell escapes its common device parameters once, and the parameters an
// action adds (e-mail, password, edition id, mode, tracking data) twice: a
// strict pass, then the same form pass as everything else. So every value
// here is decoded once, and an action's own parameters once more when they
// are read (`actionValue`).
class Form {
 public:
  // Pairs that cannot be decoded are left out, as if they had not been sent;
  // of a key sent twice, the last value counts.
  static Form parse(std::string_view body);

  // A common parameter ("authentication_token", "unique_device_id", ...).
  std::optional<std::string> commonValue(const std::string& key) const;

  // A parameter added by the action, decoded a second time.
  std::optional<std::string> actionValue(const std::string& key) const;

 private:
  std::map<std::string, std::string> pairs_;
};

}  // namespace vantrel::devserver
