#!/usr/bin/env bash
# Sets up a fresh machine, builds the program and runs its main job: a spoken sentence dictated end
# to end against the stand-in service by the program built for it (vexo-dictation-local), with
# the JSON verdict printed (scripts/self-test-run.sh). Ends with 1 when the verdict is not ok.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --target vexo-dictation-local vexo-devservice
bash scripts/self-test-run.sh build/vexo-dictation-local
