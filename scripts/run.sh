#!/usr/bin/env bash
# Shows the product on this machine: starts the development web service,
# then the shell on the sample reader with that service as its local
# server, and stops the service when the shell ends. Without a display the
# reader runs a scripted tour (sign in, download an edition, open a page)
# in a virtual display and the shell writes a screenshot of each step.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
build_dir=${VANTREL_BUILD_DIR:-build}
run_dir="$build_dir/sample-run"
package="$run_dir/package"
library="$run_dir/library"
mkdir -p "$run_dir"

echo "== The development web service (log lines go to $run_dir/devserver.log)"
"$build_dir/vantrel-devserver" --port 0 --data "$run_dir/devserver" \
  --signing-key "$run_dir/signing-key.pem" > "$run_dir/devserver.out" 2> "$run_dir/devserver.log" &
server=$!
trap 'kill "$server" 2> /dev/null || true; wait "$server" 2> /dev/null || true' EXIT

# It prints "label: value" lines once it serves.
value_of() { sed -n "s/^$1: //p" "$run_dir/devserver.out" | head -n 1; }
for _ in $(seq 1 300); do
  [ -n "$(value_of 'demo password')" ] && break
  kill -0 "$server" 2> /dev/null || { cat "$run_dir/devserver.log" >&2; exit 1; }
  sleep 0.1
done
base_url=$(value_of 'base URL')
email=$(value_of 'demo user')
password=$(value_of 'demo password')
if [ -z "$base_url" ] || [ -z "$password" ]; then
  echo "The development web service did not start; see $run_dir/devserver.log" >&2
  exit 1
fi
sed 's/^/  /' "$run_dir/devserver.out"

# A copy of the sample package whose local server is this service; a
# fresh library, so the reader starts signed out with nothing installed.
rm -rf "$package" "$library"
cp -R examples/sample-app "$package"
sed -i "/<key>VantrelLocalServerURL<\/key>/{n;s|<string>.*</string>|<string>$base_url</string>|}" \
  "$package/Info.plist"
# The app accepts only editions the service signed with its key.
sed -i "s|^</dict>|  <key>VantrelEditionPublicKey</key>\n  <string>$(value_of 'signing public key' | cut -d' ' -f1)</string>\n</dict>|" \
  "$package/Info.plist"

args=(run --package "$package" --library "$library")
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # The tour's sign-in comes from the package's settings.
  sed -i "0,/{/s//{\n  \"demo\": {\"email\": \"$email\", \"password\": \"$password\"},/" \
    "$package/www/default.js"
  rm -rf "$run_dir/screenshots"
  args+=(--screenshot-dir "$run_dir/screenshots")
  echo "== No display: the reader's scripted tour in a virtual display"
else
  echo "== The sample reader: sign in as $email with the password above"
fi
echo "   (the shell's log lines go to $run_dir/shell.log)"
"$build_dir/vantrel-shell" "${args[@]}" "$@" 2> "$run_dir/shell.log"
