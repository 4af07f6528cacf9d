#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: the default build, then the
# C++ suites again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --preset default -j "$(nproc)"

cmake --preset asan >/dev/null
cmake --build --preset asan
# The page tests do not depend on the native build; they ran above.
ctest --preset asan -j "$(nproc)" -E '^pages$'
