#!/usr/bin/env bash
# Makes the application icons in icons/ from the project's mark (web/mark.svg) and the tray glyph
# drawn below, with Debian's rsvg-convert (librsvg2-bin), icotool (icoutils) and python3. The
# outputs are committed, so the build needs none of these; run this again when the mark changes.
set -euo pipefail
cd "$(dirname "$0")/.."
out=icons
mark=web/mark.svg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

render() { rsvg-convert --width "$1" --height "$1" --output "$2" "$3"; }

# The bundle icons the embedded configuration names.
render 32 "$out/32x32.png" "$mark"
render 128 "$out/128x128.png" "$mark"
render 256 "$out/128x128@2x.png" "$mark"
render 512 "$out/icon.png" "$mark"
# The Windows icon group (resource 32512): the usual sizes, the largest stored as PNG.
for size in 16 20 24 32 40 48 64; do render "$size" "$work/ico-$size.png" "$mark"; done
render 256 "$work/ico-256.png" "$mark"
icotool --create --output "$out/icon.ico" "$work"/ico-{16,20,24,32,40,48,64}.png --raw="$work/ico-256.png"

# The tray glyph on a 32 x 32 grid: a capsule over columns 1-30 and rows 8-23 with fully rounded
# ends, and five slots cut out of it (a small waveform), 2 px wide, centred at x 7.5, 11.5, 15.5,
# 19.5 and 23.5 (pixel indices), 4, 8, 10, 6 and 4 px high, centred on y 15.5, with softened ends.
tray() {
  cat <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
  <mask id="slots">
    <rect x="1" y="8" width="30" height="16" rx="8" ry="8" fill="#fff"/>
    <rect x="7" y="14" width="2" height="4" rx="1" ry="1" fill="#000"/>
    <rect x="11" y="12" width="2" height="8" rx="1" ry="1" fill="#000"/>
    <rect x="15" y="11" width="2" height="10" rx="1" ry="1" fill="#000"/>
    <rect x="19" y="13" width="2" height="6" rx="1" ry="1" fill="#000"/>
    <rect x="23" y="14" width="2" height="4" rx="1" ry="1" fill="#000"/>
  </mask>
  <rect width="32" height="32" fill="$1" mask="url(#slots)"/>
</svg>
SVG
}
# Black for a light taskbar, white for a dark one.
tray "#000000" >"$work/tray-light.svg"
tray "#ffffff" >"$work/tray-dark.svg"
render 32 "$out/tray-light.png" "$work/tray-light.svg"
render 32 "$out/tray-dark.png" "$work/tray-dark.svg"

# The offline look: every pixel's alpha scaled to 45 % (rounded down), as the tray draws it.
python3 - "$out" <<'PY'
import struct, sys, zlib

def read_rgba(path):
    data = open(path, 'rb').read()
    pos, chunks = 8, {}
    idat = b''
    while pos < len(data):
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + size]
        if kind == b'IHDR': chunks['IHDR'] = body
        if kind == b'IDAT': idat += body
        pos += 12 + size
    width, height, depth, colour = struct.unpack('>IIBB', chunks['IHDR'][:10])
    assert depth == 8 and colour == 6, 'expected 8-bit RGBA'
    raw, rows, prev, stride = zlib.decompress(idat), [], bytearray(width * 4), width * 4
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
            if kind == 1: line[i] = (line[i] + a) & 255
            elif kind == 2: line[i] = (line[i] + b) & 255
            elif kind == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, rows

def write_rgba(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
    raw = b''.join(b'\0' + bytes(r) for r in rows)
    ihdr = struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0)
    open(path, 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))

out = sys.argv[1]
for theme in ('light', 'dark'):
    width, height, rows = read_rgba(f'{out}/tray-{theme}.png')
    for row in rows:
        for i in range(3, len(row), 4): row[i] = row[i] * 45 // 100
    write_rgba(f'{out}/tray-{theme}-offline.png', width, height, rows)
PY
ls -l "$out"
