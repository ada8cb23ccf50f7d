#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks (as root, with apt-get),
# configures and builds. Fast when everything is already in place.
#
#   scripts/setup.sh run     only what running needs: the shell, its modules
#                            and the development web service
#   scripts/setup.sh         everything, tests and benchmarks included
#   scripts/setup.sh tests   everything, and the tools only the tests use
#                            (the .deb checkers, a session bus)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
case "$mode" in
  run | all | tests) ;;
  *) echo "usage: scripts/setup.sh [run|all|tests]" >&2; exit 2 ;;
esac

packages=(
  cmake ninja-build g++ pkg-config
  libglib2.0-dev libsqlite3-dev libplist-dev libarchive-dev libssl-dev
  libcurl4-openssl-dev nlohmann-json3-dev libcli11-dev libfmt-dev
  libcpp-httplib-dev libwebkit2gtk-4.1-dev xvfb xauth librsvg2-common
)
if [ "$mode" != run ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev libx11-dev libcairo2-dev
    zip unzip python3 node-typescript
  )
fi
if [ "$mode" = tests ]; then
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
# A build first configured for running alone gains its tests when the
# whole build is asked for.
tests_configured() { grep -q '^VANTREL_BUILD_TESTS:BOOL=ON' "$build_dir/CMakeCache.txt"; }
if [ ! -f "$build_dir/build.ninja" ]; then
  tests=ON
  [ "$mode" = run ] && tests=OFF
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANTREL_BUILD_TESTS=$tests >&2
elif [ "$mode" != run ] && ! tests_configured; then
  cmake -S . -B "$build_dir" -DVANTREL_BUILD_TESTS=ON >&2
fi
if [ "$mode" = run ]; then
  cmake --build "$build_dir" --target vantrel-shell vantrel-devserver >&2
else
  cmake --build "$build_dir" >&2
fi
