#!/usr/bin/env bash
# The package's round trip on this machine (run as root, as CI is): builds the Debian package of
# the program made for the stand-in service, installs it with apt-get, runs the installed program's
# sign-in URL and its self-test against the stand-in service, checks its desktop entry, and removes
# it again, leaving the machine's packages as they were. Needs the default build.
set -euo pipefail
cd "$(dirname "$0")/.."

if dpkg-query -W -f='${Status}' vexo-dictation vexo-dictation-local 2>/dev/null | grep -q 'install ok installed'; then
  echo "package check: a vexo-dictation package is already installed here; it is left alone" >&2
  exit 1
fi
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

cmake --build --preset default --target vexo-dictation vexo-dictation-local vexo-devservice
rm -f build/vexo-dictation-local_*.deb
(cd build && VEXO_PACKAGE_LOCAL=1 cpack --config CPackConfig.cmake >/dev/null)
package=$(ls "$PWD"/build/vexo-dictation-local_*.deb)
echo "package: $package ($(du -h "$package" | cut -f1))"

installed=
remove() {
  if [ -n "$installed" ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get remove --purge -y -qq vexo-dictation-local >/dev/null
  fi
}
trap remove EXIT
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$package" >/dev/null
installed=1

program=/usr/bin/vexo-dictation
[ -x "$program" ] || { echo "package check: $program was not installed" >&2; exit 1; }
desktop-file-validate /usr/share/applications/ai.vexo.dictation.desktop
for size in 32x32 128x128 256x256 512x512; do
  [ -f "/usr/share/icons/hicolor/$size/apps/ai.vexo.dictation.png" ] || { echo "package check: no $size icon" >&2; exit 1; }
done
url=$("$program" --sign-in-url)
port=$(sed -n 's/^VEXO_LOCAL_PORT:STRING=//p' build/CMakeCache.txt)
case "$url" in
  "http://127.0.0.1:$port/login?"*) echo "sign-in URL: $url" ;;
  *) echo "package check: unexpected sign-in URL: $url" >&2; exit 1 ;;
esac
bash scripts/self-test-run.sh "$program"

remove
installed=
[ ! -e "$program" ] || { echo "package check: $program is still there after the removal" >&2; exit 1; }
echo "package check: installed, ran and removed"
