#!/usr/bin/env bash
# Builds the Windows program's runtime libraries with mingw-w64 from Debian's own source packages:
# OpenSSL 3, libsodium, zlib, libpng, Brotli and RtAudio (its WASAPI backend), static, into a cache
# folder named after their versions, so each machine builds them once. Boost's and nlohmann-json's
# headers are reached through links, without the host's system headers. Prints the folder.
#   bash scripts/windows-deps.sh   (VEXO_CACHE: where the cache lives, ~/.cache/vexo; VEXO_JOBS: jobs)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${VEXO_CACHE:-$HOME/.cache/vexo}/windows
triple=x86_64-w64-mingw32
jobs=${VEXO_JOBS:-$(nproc)}
mkdir -p "$cache/apt/lists/partial"

# A private apt configuration that only reads Debian's source index: the machine's own
# configuration is left as it is. apt checks the index's signature and each file's hash.
apt_options=(-q -o Dir::Etc::SourceList="$cache/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o Dir::State::Lists="$cache/apt/lists" -o APT::Sandbox::User=root)
apt_src=(apt-get "${apt_options[@]}")
echo "deb-src http://deb.debian.org/debian bookworm main" >"$cache/apt/sources.list"
"${apt_src[@]}" update >/dev/null

packages=(openssl libsodium zlib libpng1.6 brotli rtaudio)
versions=()
for p in "${packages[@]}"; do
  versions+=("$p-$(apt-cache "${apt_options[@]}" showsrc "$p" 2>/dev/null | awk '/^Version: / && v == "" { v = $2 } END { print v }')")
done
key=$(printf '%s\n' "${versions[@]}" | sha256sum | cut -c1-16)
prefix="$cache/deps-$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$prefix/include" "$prefix/lib"
(cd "$work" && "${apt_src[@]}" source "${packages[@]}" >/dev/null 2>&1)
src() { find "$work" -maxdepth 1 -mindepth 1 -type d -name "$1-*" -print -quit; }
# Each library is built once: a stamp in the folder marks it done, so a run cut short resumes.
built() { [ -f "$prefix/.built-$1" ]; }
stamp() { touch "$prefix/.built-$1"; }

echo "building the Windows libraries into $prefix (${versions[*]})" >&2
built openssl || (cd "$(src openssl)" &&
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix="$triple-" \
    --prefix="$prefix" --libdir=lib >/dev/null &&
  make -j"$jobs" build_libs >/dev/null 2>&1 && make install_dev >/dev/null && stamp openssl)
built libsodium || (cd "$(src libsodium)" && { [ -x configure ] || autoreconf -fi >/dev/null 2>&1; } &&
  ./configure --host="$triple" --disable-shared --enable-static --prefix="$prefix" CC="$triple-gcc-posix" >/dev/null &&
  make -j"$jobs" >/dev/null 2>&1 && make install >/dev/null && stamp libsodium)
cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" -DVEXO_WINDOWS_DEPS="$prefix"
             -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF)
built zlib || (cd "$(src zlib)" && "$triple-gcc-posix" -O2 -c ./*.c 2>/dev/null && "$triple-ar" rcs "$prefix/lib/libz.a" ./*.o &&
  cp zlib.h zconf.h "$prefix/include/" && stamp zlib)
built libpng || { cmake -S "$(src libpng1.6)" -B "$work/png" "${cmake_cross[@]}" -DPNG_SHARED=OFF -DPNG_TESTS=OFF \
  -DPNG_EXECUTABLES=OFF -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" >/dev/null &&
  cmake --build "$work/png" >/dev/null && cmake --install "$work/png" >/dev/null && stamp libpng; }
built brotli || { cmake -S "$(src brotli)" -B "$work/brotli" "${cmake_cross[@]}" -DBROTLI_DISABLE_TESTS=ON >/dev/null &&
  cmake --build "$work/brotli" >/dev/null && cmake --install "$work/brotli" >/dev/null && stamp brotli; }
# RtAudio is one source file; only its WASAPI backend is wanted (the microphone in shared mode).
built rtaudio || (cd "$(src rtaudio)" &&
  "$triple-g++-posix" -O2 -w -D__WINDOWS_WASAPI__ -c RtAudio.cpp -o "$work/RtAudio.o" &&
  "$triple-ar" rcs "$prefix/lib/librtaudio.a" "$work/RtAudio.o" && cp RtAudio.h "$prefix/include/" && stamp rtaudio)

# Header-only libraries from the host's packages, reached one folder each.
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
touch "$prefix/.complete"
echo "$prefix"
