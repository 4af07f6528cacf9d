#!/usr/bin/env bash
# Runs every fuzz target for a fixed number of inputs, starting from its committed seeds, and prints
# the executions each one ran. Usage: run.sh BUILD_DIR RUNS [TARGET...]
# Longer runs: build/fuzz/json_fuzz -max_total_time=600 fuzz/corpus/json_fuzz (new finds go into
# that folder; keep only the ones worth committing).
set -euo pipefail
build=$1
runs=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$build"/*_fuzz; do targets+=("$(basename "$t")"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build"; exit 1; }

failed=0
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t"
  log="$scratch/$t.log"
  # New finds go to the scratch folder: the committed seeds stay as they are.
  if "$build/$t" -runs="$runs" -seed=1 -max_len=8192 -rss_limit_mb=1024 -artifact_prefix="$scratch/$t-" \
      "$scratch/$t" "$here/corpus/$t" >"$log" 2>&1; then
    done_line=$(grep -E '^Done [0-9]+ runs' "$log" | tail -1)
    echo "fuzz $t: $(echo "$done_line" | awk '{print $2}') executions (${done_line#* in })"
  else
    echo "fuzz $t: FAILED"
    tail -40 "$log"
    failed=1
  fi
done
exit $failed
