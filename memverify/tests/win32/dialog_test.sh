#!/usr/bin/env bash
# memverify.exe under Wine on a virtual display, against vantik-sim on COM1:
#   dialog_test.sh PREFIX VANTIK_SIM MEMVERIFY_EXE KEYS_EXE SCREENSHOT
# PREFIX is a Wine prefix of this test's own, with Wine's X11 driver (the
# other tests' prefixes have none). memverify_keys.exe types Open, Write and
# Verify into the dialog and waits for "PASS"; the dialog is then saved as
# SCREENSHOT (PNG, from Xvfb's frame buffer) and closed with Escape.
# Exit status 77 (skipped) without Xvfb.
set -euo pipefail
prefix=$1 sim=$2 exe=$3 keys=$4 screenshot=$5
scripts=$(cd "$(dirname "$0")/../../../scripts" && pwd)
command -v Xvfb >/dev/null || { echo "Xvfb not found (apt-get install xvfb): skipped"; exit 77; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$scripts/wine-prefix.sh" "$prefix"
# shellcheck source=../../../scripts/wine-env.sh
source "$scripts/wine-env.sh" "$prefix"
if [ ! -e "$prefix/.buslink-x11" ]; then
  "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11 /f >/dev/null 2>&1
  "$WINESERVER" -w
  touch "$prefix/.buslink-x11"
fi

Xvfb -displayfd 3 -screen 0 800x600x24 -fbdir "$work" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.err" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$work/display")

link=$prefix/ports/com1
rm -f "$link"
"$sim" --8bit --eeprom 0xAE:24c02 --link "$link" </dev/null >/dev/null 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do [ -e "$link" ] && break; sleep 0.1; done
[ -e "$link" ] || { echo "vantik-sim made no $link:" >&2; cat "$work/sim.err" >&2; exit 1; }

"$WINE" "$exe" >"$work/memverify.out" 2>&1 &
app=$!
pids+=("$app")
status=0
"$WINE" "$keys" >"$work/keys.out" 2>&1 || status=$?
tr -d '\r' <"$work/keys.out"
if [ "$status" -eq 0 ]; then
  read -r x y w h < <(tr -d '\r' <"$work/keys.out" | sed -n 's/^dialog at //p')
  sleep 0.5 # the last texts drawn
  /usr/bin/python3 - "$work/Xvfb_screen0" "$screenshot" "$x" "$y" "$w" "$h" <<'PY'
# The dialog's part of Xvfb's frame buffer (an XWD image, 32 bits a pixel)
# as a PNG.
import struct, sys, zlib
src, dst, x, y, w, h = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
data = open(src, "rb").read()
f = struct.unpack(">25I", data[:100])
header, width, height, order, bpp, stride, ncolors = f[0], f[4], f[5], f[7], f[11], f[12], f[19]
assert bpp == 32, bpp
pixels = header + ncolors * 12
x, y = max(x, 0), max(y, 0)
w, h = min(w, width - x), min(h, height - y)
rows = []
for r in range(y, y + h):
    line = data[pixels + r * stride + x * 4 : pixels + r * stride + (x + w) * 4]
    rgb = bytearray()
    for i in range(0, len(line), 4):
        p = line[i : i + 4] if order == 0 else line[i : i + 4][::-1]
        rgb += bytes((p[2], p[1], p[0]))
    rows.append(b"\0" + bytes(rgb))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open(dst, "wb").write(png)
PY
  echo "screenshot: $screenshot"
  "$WINE" "$keys" close || status=$?
fi
# A dialog that is still open after a failure is ended here.
[ "$status" -eq 0 ] || kill "$app" 2>/dev/null || true
wait "$app" || true
[ "$status" -eq 0 ] || { echo "memverify's output:" >&2; cat "$work/memverify.out" >&2; }
exit "$status"
