#!/usr/bin/env bash
# Runs the shell on the bundled sample package: launches it headless, shows
# what the launch laid out and a few bridge answers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${VANTREL_BUILD_DIR:-build}
library="$build_dir/sample-library"
echo "== Bridge session (JSON lines in and out; log lines go to $build_dir/sample.log)"
printf '%s\n' \
  '{"id": "c1", "action": "getApplicationMode", "args": []}' \
  '{"id": "c2", "action": "persistData", "args": ["greeting", "hello"]}' \
  '{"id": "c3", "action": "retrievePersistedData", "args": ["greeting"]}' \
  '{"id": "c4", "action": "getAccessToken", "args": []}' \
  '{"load": "maintenance.html"}' |
  "$build_dir/vantrel-shell" bridge --package examples/sample-app --library "$library" "$@" \
    2> "$build_dir/sample.log"
echo
echo "== Data directory laid out by the launch: $library/NoCloud/VantrelDataDir"
find "$library/NoCloud/VantrelDataDir" -maxdepth 2 | sed "s|^$library/NoCloud/VantrelDataDir|  .|" | sort
