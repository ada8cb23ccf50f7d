#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"

namespace vantrel {

// What a page of the web view may do, by the address of the document that
// shows it. The app's own pages (the package's www/ files in the data
// directory) may do everything. Pages of editions are content from the
// network, which anyone who can alter a package could write: they may not
// call the commands that reach the reader's account or change whom the
// shell trusts (guardedCommands) unless the package's Info.plist grants
// them by name ("VantrelEditionPageCommands", an array of command names),
// and their http and https requests reach only the chosen server and the
// origins the package lists ("VantrelEditionPageOrigins", an array of
// origins). Main thread only.
class VANTREL_EXPORT PageAccess {
 public:
  PageAccess() = delete;

  // The WIPPlugin commands that pages other than the app's may not call
  // unless the package grants them.
  static const std::vector<std::string>& guardedCommands();

  // Whether the page whose document address is `pageURL` may call the
  // WIPPlugin command `command`. An empty address stands for a call that no
  // page made (the shell's own); any address that is not one of the app's
  // pages, outside the data directory included, gets what edition pages get.
  static bool mayCall(std::string_view pageURL, const std::string& command);

  // Logs the refusal of `command` to the page at `pageURL` and answers the
  // failure message the page gets.
  static std::string refusal(std::string_view pageURL, const std::string& command);

  // The origins ("scheme://host[:port]") that edition pages may request:
  // the chosen server's, when one is chosen, then those the package lists,
  // each once. A listed entry that is not an http or https origin, or uses
  // plain http to a host other than this machine, is left out and logged.
  static std::vector<std::string> editionPageOrigins();
};

}  // namespace vantrel
