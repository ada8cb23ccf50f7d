#!/usr/bin/env bash
# Runs the shell on the bundled sample package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec "${VANTREL_BUILD_DIR:-build}/vantrel-shell" demo --package examples/sample-app "$@"
