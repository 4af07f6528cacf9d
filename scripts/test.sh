#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: the default build (with the fuzz
# targets' fixed-count runs), then the C++ suites again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the threaded suites under ThreadSanitizer. Each build's and each
# run's wall time is printed as it ends, and all of them together at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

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

timed setup bash scripts/setup.sh
timed "build default" bash scripts/build.sh
timed "tests default" ctest --preset default -j "$(nproc)"
# The executions each fuzz target ran (the test passes quietly).
grep -h '^fuzz ' build/Testing/Temporary/LastTest.log || true

# The Debian package installed, run and removed again.
timed "package" bash scripts/package-check.sh

# The page tests do not depend on the native build; they ran above.
cmake --preset asan >/dev/null
timed "build asan" cmake --build --preset asan
timed "tests asan" ctest --preset asan -j "$(nproc)" -LE '^pages$'

# Every C++ suite but the desktop shell's: GTK, GLib and WebKit are not built with ThreadSanitizer,
# so their own threads' hand-offs would read as races. Only these suites' targets are built.
tsan_suites=(account app base context devservice dictation e2e hotkeys platform surfaces)
cmake --preset tsan >/dev/null
timed "build tsan" cmake --build --preset tsan --target "${tsan_suites[@]/#/test_}"
# The crash rounds of the offline queue start 200 processes, each slow to start under
# ThreadSanitizer; what they run is covered in process by the other offline tests. Suites are
# picked by label, so a suite run in several parts is selected whole.
timed "tests tsan" env GTEST_FILTER='-OfflineKill.*' ctest --preset tsan -j "$(nproc)" \
  -L "^($(IFS='|'; echo "${tsan_suites[*]}"))\$"

echo "wall times:"
printf '  %s\n' "${walls[@]}"
