#!/usr/bin/env bash
# Builds the Windows program's libraries and tests with mingw-w64 and runs the tests under Wine:
# the runtime libraries first (scripts/windows-deps.sh, cached per machine), then the windows
# preset, then ctest, each test through scripts/wine-run.sh in the build folder's own Wine prefix.
#   bash scripts/windows-tests.sh        (VEXO_JOBS: parallel jobs, 4 by default)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=${VEXO_JOBS:-4}
stage() { printf '== %s (%s)\n' "$1" "$(date +%T)"; }

stage "Windows libraries"
VEXO_WINDOWS_DEPS=$(bash scripts/windows-deps.sh)
export VEXO_WINDOWS_DEPS
stage "configure"
cmake --preset windows >/dev/null
stage "build"
cmake --build --preset windows -j"$jobs"
stage "tests under Wine"
status=0
ctest --preset windows -j"$jobs" || status=$?
# The prefix's Wine server outlives the last program for a while: end it now.
WINEPREFIX="$here/build-windows/wine-prefix" wineserver -k 2>/dev/null || true
stage "done"
exit $status
