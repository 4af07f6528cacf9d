#!/usr/bin/env bash
# Runs a Windows program under Wine on a display of its own: a fresh Xvfb (its number chosen by
# the server, so it never meets another one) and Wine's own virtual desktop on it, in a prefix made
# on first use. One program at a time per prefix, since the prefix's desktop process belongs to one
# display; when the program ends, the prefix's Wine processes and the display end too.
#   scripts/wine-desktop-run.sh PREFIX PROGRAM.exe [ARGUMENTS...]
set -euo pipefail
prefix=$(realpath -m "$1")
shift
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
wine=wine
[ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
mkdir -p "$prefix"
exec 9>"$prefix.lock"
flock 9
if [ ! -f "$prefix/system.reg" ]; then
  DISPLAY= "$wine" wineboot --init >/dev/null 2>&1
  # Wine's windows live on a desktop window of Wine's own: focus and the window in front are
  # Wine's to decide, with no window manager in between.
  DISPLAY= "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  DISPLAY= "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1
  "$wineserver" -w
fi

work=$(mktemp -d)
xvfb=
finish() {
  "$wineserver" -k 2>/dev/null || true
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
xvfb=$!
read -r number <"$work/display"
export DISPLAY=":$number"
status=0
"$wine" "$@" || status=$?
exit $status
