#!/usr/bin/env bash
# Installs the test-only packages, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh tests
cd "${VANTREL_BUILD_DIR:-build}"
ctest --output-on-failure -j"$(nproc)" "$@"
