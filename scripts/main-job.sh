#!/usr/bin/env bash
# Sets up a fresh machine, builds the program and runs its main job: print the browser sign-in URL.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --target vexo-dictation
./build/vexo-dictation --sign-in-url
