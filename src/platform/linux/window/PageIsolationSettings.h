#pragma once

// What the window host's container tells the page-isolation module in each
// web content process (webextension/PageIsolation.cpp). Both sides include
// this file, so that they agree on the format.
namespace vantrel::pageisolation {

// The initialisation data: the data directory, the folder the app's own
// files were copied from (the package's www/), and the origins that
// edition pages may request.
inline constexpr const char* kSettingsType = "(ssas)";

// The message that replaces those origins in every running process; its
// parameters are the new list ("as").
inline constexpr const char* kOriginsMessage = "vantrel-edition-page-origins";

}  // namespace vantrel::pageisolation
