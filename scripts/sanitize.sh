#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-sanitize/ (a debug build) and runs every test under them: a memory
# fault or undefined behaviour fails the test that met it. Slow (a full
# build of its own); not part of scripts/test.sh.
#
#   scripts/sanitize.sh [CTEST ARGUMENTS...]   e.g. -R Tracking
set -euo pipefail
cd "$(dirname "$0")/.."

# Packages and the normal build's tools, as scripts/test.sh has them.
VANTREL_BUILD_DIR=build scripts/setup.sh

build_dir=${VANTREL_SANITIZE_DIR:-build-sanitize}
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" >&2
fi
cmake --build "$build_dir" >&2

# The web view's own processes load our sanitized page-isolation module, so
# the runtimes must come first in them too; every process the tests start
# inherits the preload. Leaks are not reported: the toolkits keep memory
# for the life of a process.
runtimes="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
export LD_PRELOAD="$runtimes"
export ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build_dir"
# Some tests cannot run sanitized: the kill test ends each shell 0.4 s at
# most after it starts answering, which a sanitized debug shell rarely
# reaches; the type check of a virtual call probes memory through a pipe,
# which the folder-swap test's child, at its descriptor limit, cannot open,
# so it reports the test's own object as broken; and the packaging tests
# check what is shipped, which a sanitized build is not: its instrumentation
# names the build's folder in every binary, and cpack, under the preloaded
# runtimes, sleeps until the test's time runs out.
ctest --output-on-failure -j"$(nproc)" \
  -E '^(TrackingKillTest\.|FileManagementTest\.AFolderSwapThatCannotBeMadeDurableIsUndone$|PackagingTest\.)' "$@"
