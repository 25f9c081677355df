#!/usr/bin/env bash
# The Windows build, made and tested on Debian 12 (as root): installs
# mingw-w64, Wine and GoogleTest's sources when missing, cross-builds
# buslink.dll, its tests and the programs into build-win/, builds the Linux
# peers of the tests (vantik-sim, pty_echo) into build-win/host/, and runs
# the tests under Wine in the prefix build-win/wine (made once, then reused).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh --windows

step() { printf '== %s (%ss)\n' "$1" "$SECONDS"; }
SECONDS=0
step "Linux peers of the tests: build-win/host"
cmake -S . -B build-win/host -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUSLINK_WITH_GUI=OFF >/dev/null
cmake --build build-win/host --target vantik-sim pty_echo
step "Cross build: build-win"
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DBUSLINK_HOST_BUILD="$root/build-win/host" >/dev/null
cmake --build build-win
step "Wine prefix: build-win/wine"
bash scripts/wine-prefix.sh "$root/build-win/wine"
# One Wine server for the whole run, instead of one started per test.
# shellcheck source=wine-env.sh
source scripts/wine-env.sh "$root/build-win/wine"
# A server that already runs for the prefix (an earlier run's) serves as well.
"$WINESERVER" -p >/dev/null 2>&1 || true
trap '"$WINESERVER" -k >/dev/null 2>&1 || true' EXIT
step "Tests under Wine"
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cd build-win
ctest --output-on-failure -j "$jobs"
step "Windows build and tests done"
