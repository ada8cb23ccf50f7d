#pragma once

namespace vantrel::testing {

// Where this build keeps the repository and its executables. They live in
// one source file so that the rest of the tests compile the same in every
// checkout and the compiler cache can share them.
const char* sourceDir();
const char* shellBinary();
const char* devserverBinary();
// A network module that loads only once a gate file exists
// (tests/modules/gated_network_module.cpp).
const char* gatedNetworkModule();
// The shapes tests/typescript/declared_shapes.js took from the web client's
// declarations (written by the build).
const char* declaredShapesFile();

}  // namespace vantrel::testing
