#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: the default build (with the fuzz
# targets' fixed-count runs), then the C++ suites again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded suites under ThreadSanitizer, and last the Windows program
# (cross-built with mingw-w64) with its suites and self-test under Wine. Each build's and each
# run's wall time is printed as it ends, and all of them together at the end with what the compiler
# cache gave.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the compiler cache gave this run alone: every compile of the run notes its outcome in a log
# of its own (the cache itself may be shared with other builds on the machine, so its counters are
# left alone). Printed at the end, so a cold figure can be told from a warm one.
cache_log=""
if [ -z "${CCACHE_DISABLE:-}" ] && command -v ccache >/dev/null 2>&1; then
  cache_log=$(mktemp "${TMPDIR:-/tmp}/ccache-run.XXXXXX")
  export CCACHE_STATSLOG=$cache_log
  trap 'rm -f "$cache_log"' EXIT
fi
cache_summary() {
  if [ -z "$cache_log" ]; then
    echo "compiler cache: off (every file compiled)"
    return
  fi
  local hits misses
  hits=$(grep -cE '^(direct|preprocessed)_cache_hit$' "$cache_log" || true)
  misses=$(grep -cx 'cache_miss' "$cache_log" || true)
  local state=cold
  if [ "$hits" -gt 0 ] && [ "$misses" -gt 0 ]; then state="partly warm"; fi
  if [ "$hits" -gt 0 ] && [ "$misses" -eq 0 ]; then state=warm; fi
  if [ "$hits" -eq 0 ] && [ "$misses" -eq 0 ]; then state="unused (nothing compiled)"; fi
  echo "compiler cache: $state, $hits hits, $misses misses in this run"
}

# The longest compiles of a build, from ninja's own log (with a warm cache these are cache lookups).
# Every line is read to its end: a reader that stops early would end sort by SIGPIPE, and with
# pipefail that ends the whole run.
longest_compiles() {
  echo "longest compiles of $1:"
  awk -F'\t' 'NR > 1 && $4 ~ /\.o(bj)?$/ { t[$4] = ($2 - $1) / 1000 } END { for (o in t) printf "  %7.1f s  %s\n", t[o], o }' \
    "$1/.ninja_log" | sort -rn | awk 'NR <= 5'
}

walls=()
# Runs a step and notes its wall time: timed NAME COMMAND...
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  local spent=$((SECONDS - start))
  walls+=("$(printf '%-22s %4d:%02d' "$name" $((spent / 60)) $((spent % 60)))")
  echo "time: ${walls[-1]}"
}

# The room the builds have (they take about 20 GiB at most at once): a run that fills the disk
# says so at its start.
echo "disk free for the builds: $(df -h --output=avail . | tail -1 | tr -d ' ')"
timed setup bash scripts/setup.sh
timed "build default" bash scripts/build.sh
longest_compiles build
timed "tests default" ctest --preset default -j "$(nproc)"
# The executions each fuzz target ran (the test passes quietly).
grep -h '^fuzz ' build/Testing/Temporary/LastTest.log || true
# Each desktop journey's time from letting go of the keys to the last character in the application.
grep -h '^release-to-typed ' build/Testing/Temporary/LastTest.log || true

# The Debian package installed, run and removed again.
timed "package" bash scripts/package-check.sh

# The page tests do not depend on the native build; they ran above.
cmake --preset asan >/dev/null
timed "build asan" cmake --build --preset asan
longest_compiles build-asan
# The desktop facilities' suites (label desktop) run in the default build only: the desktop's own
# libraries (GLib, D-Bus, the accessibility bus, WebKit in the program they start) are not
# instrumented, and their leaks and slowness under AddressSanitizer say nothing of our code.
timed "tests asan" ctest --preset asan -j "$(nproc)" -LE '^(pages|desktop)$'
# Each sanitizer build is used by its own suites only: it goes once they ran, so that the builds
# never fill the disk together (the default build alone is about 9 GiB with its debug information).
rm -rf build-asan

# Every C++ suite but the desktop shell's: GTK, GLib and WebKit are not built with ThreadSanitizer,
# so their own threads' hand-offs would read as races. Only these suites' targets are built.
tsan_suites=(account app base context devservice dictation e2e hotkeys platform surfaces)
cmake --preset tsan >/dev/null
timed "build tsan" cmake --build --preset tsan --target "${tsan_suites[@]/#/test_}"
longest_compiles build-tsan
# The crash rounds of the offline queue start 200 processes, each slow to start under
# ThreadSanitizer; what they run is covered in process by the other offline tests. Suites are
# picked by label, so a suite run in several parts is selected whole.
timed "tests tsan" env GTEST_FILTER='-OfflineKill.*' ctest --preset tsan -j "$(nproc)" \
  -L "^($(IFS='|'; echo "${tsan_suites[*]}"))\$"
rm -rf build-tsan

# The Windows program, cross-built with mingw-w64, and its suites and self-test under Wine. Its
# runtime libraries are built once per machine (scripts/windows-deps.sh caches them by version).
windows_deps() {
  VEXO_WINDOWS_DEPS=$(bash scripts/windows-deps.sh)
  export VEXO_WINDOWS_DEPS
}
timed "windows deps" windows_deps
cmake --preset windows >/dev/null
timed "build windows" cmake --build --preset windows
longest_compiles build-windows
windows_status=0
timed "tests windows" ctest --preset windows -j "$(nproc)" || windows_status=$?
# The Wine server of the suites' prefix outlives the last program for a while: end it now.
WINEPREFIX="$PWD/build-windows/wine-prefix" wineserver -k 2>/dev/null || true

echo "disk use of the builds left: $(du -sh build build-windows 2>/dev/null | awk '{printf "%s %s  ", $2, $1}')"
echo "wall times:"
printf '  %s\n' "${walls[@]}"
printf '  %-22s %4d:%02d\n' total $((SECONDS / 60)) $((SECONDS % 60))
cache_summary
# What a cold run (fresh clone, compiler cache empty or off) should stay within, so that CI keeps
# its margin; for the reader to compare, never checked.
[ "$windows_status" -eq 0 ] || { echo "the Windows suites failed" >&2; exit "$windows_status"; }
echo "cold targets: build default <= 5:00 on 8 cores, whole command <= 25:00 (<= 75:00 on 2 cores), no compile over 60 s"
