#pragma once

namespace vantrel::testing {

// Where this build keeps the repository and its executables. They live in
// one source file so that the rest of the tests compile the same in every
// checkout and the compiler cache can share them.
const char* sourceDir();
const char* shellBinary();
const char* devserverBinary();

}  // namespace vantrel::testing
