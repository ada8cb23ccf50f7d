#pragma once

// libvantrel.so is built with hidden visibility: a symbol leaves the library
// only when its declaration says so. What the executable, the two modules,
// the tests and the benchmarks call is marked VANTREL_EXPORT; everything else
// binds inside the library when it is linked, which keeps the dynamic symbol
// table, and the work of each launch, small.
//
// The same mark makes a module's single entry point visible to the loader.
#define VANTREL_EXPORT __attribute__((visibility("default")))
