#!/usr/bin/env bash
# The main job: builds everything, starts the adapter emulator with a 24C02
# at 0xAE on a pseudo-terminal, points COM1 at it and runs memverify.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build

image="build/demo-24c02.bin"
sim_out=$(mktemp)
build/vantiksim/vantik-sim --eeprom "0x57:24c02:$image" >"$sim_out" </dev/null &
sim=$!
trap 'kill -TERM $sim 2>/dev/null; wait $sim 2>/dev/null; rm -f "$sim_out"' EXIT
for _ in $(seq 50); do
  [ -s "$sim_out" ] && break
  sleep 0.1
done
device=$(head -n 1 "$sim_out")
if [ -z "$device" ]; then
  echo "vantik-sim did not start" >&2
  exit 1
fi
export BUSLINK_COM1="$device"
echo "Adapter emulator on $device (BUSLINK_COM1); its EEPROM image is saved to $image at exit."

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  build/memverify/memverify
else
  cat <<TXT
No display found: memverify is a window program. Run this script from a
desktop session or over 'ssh -X' to use it (under a virtual display, such as
'xvfb-run -a bash scripts/demo.sh', it runs but cannot be seen).
Here is the same job without a window instead, with the buslink program:
the counting pattern written page by page into the 24C02 at 0xAE, read back
and verified.
TXT
  pattern="build/demo-pattern.bin"
  for i in $(seq 0 255); do printf "\\x$(printf %02x "$i")"; done >"$pattern"
  build/tools/buslink --port 1 eeprom write "$pattern" --device 24c02 --8bit 0xAE
  build/tools/buslink --port 1 dump --8bit 0xAE --len 64
fi
