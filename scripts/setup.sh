#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine. Safe to run again.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache lld
  libboost1.81-dev libboost-url1.81-dev libssl-dev nlohmann-json3-dev
  libsodium-dev libbrotli-dev libpng-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  minisign espeak-ng sox unicode-data fonts-noto-core
  chromium
  clang-16 libclang-rt-16-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb openbox trayer xcompmgr dbus-daemon
  librtaudio-dev libpulse-dev libxcb1-dev libxi-dev libxtst-dev libxss-dev libsecret-1-dev
  pulseaudio pulseaudio-utils xclip xterm gnome-keyring at-spi2-core curl libglib2.0-bin
  desktop-file-utils
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 autoconf automake libtool dpkg-dev
)
# Node.js may come from another packaging that bundles npm; only install Debian's when absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser tests of the pages: playwright-core drives Debian's chromium.
here=$(cd "$(dirname "$0")/.." && pwd)
# Installed again when the lock file is newer than what was installed from it.
pages="$here/tests/pages"
if [ -f "$pages/package.json" ] &&
   { [ ! -f "$pages/node_modules/.package-lock.json" ] || [ "$pages/package-lock.json" -nt "$pages/node_modules/.package-lock.json" ]; }; then
  (cd "$pages" && npm ci --no-audit --no-fund --loglevel=error)
fi
