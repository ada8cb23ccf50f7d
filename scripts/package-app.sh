#!/usr/bin/env bash
# Turns a package into an installable app: a Debian package named after the
# package's CFBundleIdentifier, with a launcher, a desktop entry, its icon
# and AppStream metainfo, depending on the shell's own package.
#
#   scripts/package-app.sh --package DIR [--output DIR]
#
# Prints the path of the .deb it made.
set -euo pipefail
exec python3 "$(dirname "$0")/package_app.py" "$@"
