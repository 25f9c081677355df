#!/usr/bin/env bash
# buslink.exe end to end under Wine: e2e_cli.sh PREFIX VANTIK_SIM BUSLINK_EXE
# vantik-sim serves a 24C02 at 0x57 behind the prefix's COM1; the program
# writes an image into it, verifies it, reads it back over an older file
# (the file replaced whole), and verifies a different image, which must fail
# with exit status 1; a Linux device path is a usage error and a COM port
# that the prefix does not have a link failure, and ports lists COM1 but no
# port with nothing behind it. Once the emulator has saved its image, that must be
# the image written. The port is named in each of the forms --port takes.
set -euo pipefail
prefix=$1 sim=$2 exe=$3
scripts=$(cd "$(dirname "$0")/../../../scripts" && pwd)
link=$prefix/ports/com1
work=$PWD/e2e_cli
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# A 256-byte image with no two pages alike, and one that differs in one byte.
for i in $(seq 0 255); do printf "\\x$(printf %02x $(((i * 37 + i / 16) & 255)))"; done >pattern.bin
cp pattern.bin other.bin
printf '\x5a' | dd of=other.bin bs=1 seek=200 conv=notrunc status=none
head -c 100 /dev/zero >readback.bin

bash "$scripts/wine-prefix.sh" "$prefix"
rm -f "$link"
"$sim" --eeprom 0x57:24c02:"$work/image.bin" --link "$link" </dev/null >sim.out 2>sim.err &
sim_pid=$!
stop_sim() {
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}
trap stop_sim EXIT
for _ in $(seq 100); do
  [ -e "$link" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "vantik-sim ended early:" >&2; cat sim.err >&2; exit 1; }
  sleep 0.1
done
[ -e "$link" ] || { echo "vantik-sim made no $link" >&2; exit 1; }

# step EXPECTED ARGS...: runs buslink.exe and checks its exit status.
step() {
  local expected=$1 status=0
  shift
  echo "== buslink.exe $* (expecting exit status $expected)"
  bash "$scripts/wine-run.sh" "$prefix" "$exe" "$@" || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "FAIL: exit status $status, expected $expected" >&2
    echo "emulator's error output:" >&2
    cat sim.err >&2
    exit 1
  fi
}
step 0 --port COM1 -y --log write.log eeprom write pattern.bin --device 24c02 0x57
step 0 --port 1 eeprom verify pattern.bin --device 24c02 0x57
step 0 --port '\\.\COM1' eeprom read readback.bin --device 24c02 0x57
cmp readback.bin pattern.bin
step 1 --port com1 eeprom verify other.bin --device 24c02 0x57
step 2 --port COM0 eeprom verify pattern.bin --device 24c02 0x57
step 3 --port COM200 status
# Only the ports that are there: COM1, the emulator, and none of the
# prefix's COM3..COM9, links to nothing (Wine's own COM10 and up stand for
# the host's /dev/ttyS*, which may be there).
bash "$scripts/wine-run.sh" "$prefix" "$exe" ports | tr -d '\r' >ports.out
grep -qx COM1 ports.out || { echo "FAIL: ports does not list COM1:" >&2; cat ports.out >&2; exit 1; }
if grep -qE '^COM[3-9]$' ports.out; then
  echo "FAIL: ports lists COM ports with nothing behind them:" >&2
  cat ports.out >&2
  exit 1
fi

stop_sim
trap - EXIT
cmp image.bin pattern.bin
echo "e2e_cli: passed"
