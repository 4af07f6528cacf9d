#!/usr/bin/env bash
# The self-test of the Windows program under Wine, with the same verdict as scripts/self-test-run.sh
# gives the Linux build: the stand-in service (the Windows build's vexo-devservice.exe) answers on
# its loopback port, and vexo-dictation-local.exe plays a spoken clip into a live session and
# uploads it (--self-test). Everything runs in a Wine prefix made for this run, on an Xvfb display
# the script starts (-displayfd, so it never meets another one); the prefix's server, the service
# and the display are ended by their ids at the end, and the prefix is removed.
# Ends with 1 when the verdict is not ok.
#   bash scripts/wine-self-test.sh [BUILD FOLDER]   (build-windows by default)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build-windows}")
program="$build/vexo-dictation-local.exe"
service="$build/vexo-devservice.exe"
for f in "$program" "$service"; do
  [ -f "$f" ] || { echo "missing $f: build the windows preset first" >&2; exit 1; }
done
port=$(sed -n 's/^VEXO_LOCAL_PORT:STRING=//p' "$build/CMakeCache.txt")
sentence="Hold the keys, say a few words, and let go."

wine=wine
[ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY

server_pid= xvfb_pid= service_pid=
finish() {
  # The prefix's programs first (this run made the prefix, so every one of them is ours), then its
  # server, the service and the display, each by its id.
  [ -n "$server_pid" ] && "$wineserver" -k 2>/dev/null || true
  for pid in $service_pid $server_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap finish EXIT

# One user of the port at a time on this machine (the Linux self-test and end-to-end tests take the
# same lock).
exec 9>"/tmp/vexo-local-service-$port.lock"
flock 9

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
read -r number <"$work/display"
export DISPLAY=":$number"

# The prefix's server is started here, in the foreground of its own process, so its id is known.
mkdir -p "$WINEPREFIX"
"$wineserver" -f -p &
server_pid=$!
"$wine" wineboot --init >/dev/null 2>&1

windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# The stand-in recognises nothing: it is told the words of the clip.
"$wine" "$service" --port "$port" --words "$sentence" </dev/null >"$work/port" 2>"$work/service.err" &
service_pid=$!
until [ -s "$work/port" ]; do
  kill -0 "$service_pid" 2>/dev/null || { echo "the stand-in service did not start on port $port" >&2; cat "$work/service.err" >&2; exit 1; }
  sleep 0.05
done
echo "stand-in service (Windows build) on http://127.0.0.1:$(head -1 "$work/port" | tr -d '\r')" >&2

# About three seconds of speech, as 16 kHz mono 16-bit PCM.
espeak-ng -w "$work/spoken.wav" "$sentence"
sox "$work/spoken.wav" -r 16000 -c 1 -b 16 "$work/clip.wav"
printf 'local-dev-token' >"$work/token"

status=0
"$wine" "$program" --self-test "$(windows_path "$work/clip.wav")" --token-file "$(windows_path "$work/token")" \
  --out "$(windows_path "$work/verdict.json")" || status=$?
[ -f "$work/verdict.json" ] || { echo "the program wrote no verdict (exit $status)" >&2; exit 1; }
tr -d '\r' <"$work/verdict.json"
echo
[ "$status" -eq 0 ] || { echo "the program ended with $status" >&2; exit 1; }
tr -d '\r' <"$work/verdict.json" | grep -q '^  "ok": true'
