#!/usr/bin/env bash
# The main job: builds the programs it runs, starts the adapter emulator with
# a 24C02 at 0xAE on a pseudo-terminal, points COM1 at it and runs memverify
# (without a display, the same job with the buslink program).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
  echo "usage: bash scripts/demo.sh (no arguments; scripts/test.sh runs the tests)" >&2
  exit 2
fi
bash scripts/setup.sh
# A new build folder gets no tests (GoogleTest is not installed for this job);
# one that exists keeps its settings.
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
fi
cmake --build build --target vantik-sim memverify buslink-studio buslink_tool

image="build/demo-24c02.bin"
sim_out=$(mktemp)
build/vantiksim/vantik-sim --eeprom "0x57:24c02:$image" >"$sim_out" </dev/null &
sim=$!
runtime=""
cleanup() {
  kill -TERM $sim 2>/dev/null || true
  wait $sim 2>/dev/null || true
  rm -f "$sim_out"
  [ -z "$runtime" ] || rm -rf "$runtime"
}
trap cleanup EXIT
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
  # Qt wants a private runtime folder; outside a desktop session (root over
  # ssh -X, xvfb-run) there is none, and it would say so on every start.
  if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    runtime=$(mktemp -d)
    export XDG_RUNTIME_DIR="$runtime"
  fi
  build/memverify/memverify
else
  cat <<TXT
No display found: memverify is a window program. Run this script from a
desktop session or over 'ssh -X' to use it (under a virtual display, such as
'xvfb-run -a bash scripts/demo.sh' with the package xvfb, it runs but cannot
be seen).
Here is the same job without a window instead, with the buslink program:
the counting pattern written page by page into the 24C02 at 0xAE, read back
and verified.
TXT
  pattern="build/demo-pattern.bin"
  for i in $(seq 0 255); do printf "\\x$(printf %02x "$i")"; done >"$pattern"
  build/tools/buslink --port 1 eeprom write "$pattern" --device 24c02 --8bit 0xAE
  build/tools/buslink --port 1 dump --8bit 0xAE --len 64
fi
echo "The programs are in build/; to call buslink by its name, as the README's examples do:"
echo "  export PATH=\"\$PWD/build/tools:\$PATH\""
