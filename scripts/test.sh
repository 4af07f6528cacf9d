#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: the default build (with the fuzz
# targets' fixed-count runs), then the C++ suites again under AddressSanitizer and
# UndefinedBehaviorSanitizer. (ThreadSanitizer: see the README; it still reports races, so it is
# not part of this command yet.)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --preset default -j "$(nproc)"
# The executions each fuzz target ran (the test passes quietly).
grep -h '^fuzz ' build/Testing/Temporary/LastTest.log || true

cmake --preset asan >/dev/null
cmake --build --preset asan
# The page tests do not depend on the native build; they ran above.
ctest --preset asan -j "$(nproc)" -E '^pages$'

