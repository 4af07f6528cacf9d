#!/usr/bin/env bash
# Configures and builds the default preset; extra arguments go to the build (e.g. --target NAME).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default "$@"
