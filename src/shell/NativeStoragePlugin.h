#pragma once

#include "platform/Container.h"
#include "platform/Export.h"

namespace vantrel {

// Key-value storage for the web application, kept in the preferences
// store that the shell itself reads (the web application's "local_apps",
// "vn_default_app_id", "vn_launch_page" and the like). Values keep their
// JSON type.
//
// Actions (arguments in brackets); every answer is OK unless noted:
//   setItem [key, value]   stores any JSON value but null; answers the value
//   putString [key, text]  as setItem, for strings only
//   getItem [key]          answers the value; ERROR "Item not found" when absent
//   getString [key]        the same as getItem
//   remove [key]           removes the key (absent keys too); no message
//   keys []                answers a JSON array of every key, sorted
// A value travels as the message: a string as it is, any other value as
// its JSON text. Wrong arguments answer ERROR with a description. There is
// no "clear": the store is shared with the shell's own settings.
class VANTREL_EXPORT NativeStoragePlugin final : public platform::Plugin {
 public:
  static constexpr const char* kServiceName = "NativeStorage";
  static constexpr const char* kNotFound = "Item not found";

  bool execute(const platform::InvokedCommand& command) override;
};

}  // namespace vantrel
