#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks (as root, with apt-get),
# configures and builds. Fast when everything is already in place.
# With --tests it also installs what only the tests use.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  libglib2.0-dev libsqlite3-dev libplist-dev libarchive-dev libssl-dev
  libcurl4-openssl-dev nlohmann-json3-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libwebkit2gtk-4.1-dev libx11-dev libcairo2-dev xvfb xauth zip unzip python3
  node-typescript librsvg2-common
)
if [ "${1:-}" = "--tests" ]; then
  # Packaging and checking the .deb files, and a session bus for the window.
  packages+=(dpkg-dev file binutils desktop-file-utils appstream lintian dbus-daemon)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  if [ "$(id -u)" -ne 0 ]; then
    echo "These packages are missing; run this script as root to install them." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2
  apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

build_dir=${VANTREL_BUILD_DIR:-build}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$build_dir" >&2
