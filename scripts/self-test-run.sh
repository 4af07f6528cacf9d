#!/usr/bin/env bash
# Dictates a spoken sentence end to end with the given program (one built for the stand-in
# service's origins): the stand-in service (tools/devservice) answers on its loopback port, the
# program plays the clip into a live session and uploads it (--self-test), and the JSON verdict is
# printed. Ends with 1 when the verdict is not ok. Needs the build's vexo-devservice.
#   bash scripts/self-test-run.sh PROGRAM
set -euo pipefail
program=$1
cd "$(dirname "$0")/.."

port=$(sed -n 's/^VEXO_LOCAL_PORT:STRING=//p' build/CMakeCache.txt)
sentence="Hold the keys, say a few words, and let go."
work=$(mktemp -d)
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# One user of the port at a time on this machine (the end-to-end test takes the same lock).
exec 9>"/tmp/vexo-local-service-$port.lock"
flock 9

# The stand-in recognises nothing: it is told the words of the clip.
build/tools/devservice/vexo-devservice --port "$port" --words "$sentence" </dev/null >"$work/port" &
service_pid=$!
until [ -s "$work/port" ]; do
  kill -0 "$service_pid" 2>/dev/null || { echo "the stand-in service did not start on port $port" >&2; exit 1; }
  sleep 0.05
done
echo "stand-in service on http://127.0.0.1:$(head -1 "$work/port")" >&2

# About three seconds of speech, as 16 kHz mono 16-bit PCM.
espeak-ng -w "$work/spoken.wav" "$sentence"
sox "$work/spoken.wav" -r 16000 -c 1 -b 16 "$work/clip.wav"
printf 'local-dev-token' >"$work/token"

"$program" --self-test "$work/clip.wav" --token-file "$work/token" --out "$work/verdict.json"
cat "$work/verdict.json"
echo
grep -q '^  "ok": true' "$work/verdict.json"
