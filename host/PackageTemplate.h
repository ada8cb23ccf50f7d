#pragma once

#include <span>
#include <string_view>

namespace vantrel::host {

// One file of the package `vantrel-shell create` writes: its path inside
// the package and its bytes, with "@APP_ID@" and "@APP_NAME@" where the
// new app's identifier and name go.
struct TemplateFile {
  std::string_view path;
  std::string_view contents;
};

// host/template/ with the sample's typed client beside the app, built into
// the executable so that an installed shell needs no source tree.
std::span<const TemplateFile> packageTemplate();

}  // namespace vantrel::host
