#!/usr/bin/env bash
# Builds and runs every benchmark, then prints one table headed "Summary":
# a row per target with the figure, its anchor measured side by side in the
# same run, the ratio (the median of paired rounds), the spread of the
# rounds' ratios, the target and whether it is met; the last line counts the
# rows met. Each benchmark reports its rows as lines of the form
#   SUMMARY|name|figure|anchor|ratio|spread|target|met, not met or not measured
#
#   scripts/bench.sh            the full run
#   scripts/bench.sh --quick    the same sizes in fewer rounds, a few minutes
#   scripts/bench.sh NAME...    only the named benchmarks (e.g. catalogue_bench)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
only=()
for argument in "$@"; do
  case "$argument" in
    --quick) quick=(--quick) ;;
    -h | --help)
      sed -n '2,11p' "$0"
      exit 0
      ;;
    *) only+=("$argument") ;;
  esac
done

scripts/setup.sh
build_dir=${VANTREL_BUILD_DIR:-build}
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT

for bench in "$build_dir"/bench/*_bench; do
  [ -x "$bench" ] || continue
  name=$(basename "$bench")
  if ((${#only[@]})) && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
  echo "== $name"
  # The figures go to the terminal as they come; the summary rows are kept
  # for the table.
  status=0
  before=$(wc -l <"$rows")
  "$bench" "${quick[@]}" | while IFS= read -r line; do
    if [[ "$line" == SUMMARY\|* ]]; then
      echo "${line#SUMMARY|}" >>"$rows"
    else
      echo "$line"
    fi
  done || status=$?
  if ((status != 0)); then
    echo "$name|failed (exit $status)|-|-|-|-|not met" >>"$rows"
  elif (($(wc -l <"$rows") == before)); then
    echo "$name|no summary row (figures above)|-|-|-|-|not measured" >>"$rows"
  fi
done

echo
echo "Summary${quick:+ (quick)}"
{
  echo "measure|figure|anchor|ratio|spread|target|result"
  cat "$rows"
} | column -t -s '|' -o '  '
total=$(wc -l <"$rows")
met=$(grep -c '|met$' "$rows" || true)
not_met=$(grep -c '|not met$' "$rows" || true)
not_measured=$(grep -c '|not measured$' "$rows" || true)
echo
echo "Met: $met of $total ($not_met not met, $not_measured not measured)"
