#!/usr/bin/env bash
# Runs the shell on the bundled sample package: the launch, then the web
# application in a window until it is closed. Without a display the shell
# starts a virtual one, screenshots the settled start page and exits.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${VANTREL_BUILD_DIR:-build}
library="$build_dir/sample-library"
args=(run --package examples/sample-app --library "$library")
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  args+=(--screenshot "$build_dir/screenshot.png")
fi
echo "== The sample app (log lines go to $build_dir/sample.log)"
"$build_dir/vantrel-shell" "${args[@]}" "$@" 2> "$build_dir/sample.log"
echo
echo "== Data directory laid out by the launch: $library/NoCloud/VantrelDataDir"
find "$library/NoCloud/VantrelDataDir" -maxdepth 2 | sed "s|^$library/NoCloud/VantrelDataDir|  .|" | sort
