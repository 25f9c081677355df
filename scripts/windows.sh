#!/usr/bin/env bash
# The Windows builds, made and tested on Debian 12 (as root): installs
# mingw-w64 for both widths, Wine (64-bit and 32-bit) and GoogleTest's
# sources when missing, builds the Linux peers of the tests (vantik-sim,
# pty_echo) into build-win/host/, then for 64-bit Windows into build-win/
# and for 32-bit Windows into build-win32/ cross-builds buslink.dll, its
# tests and the programs, runs the tests under Wine in the build's prefix
# (build-win/wine 64-bit, build-win32/wine 32-bit; made once, then reused),
# and makes and checks the Windows archive (packages/buslink-*-win64.zip,
# -win32.zip; scripts/zip_check.sh).
#   windows.sh          both widths
#   windows.sh 64|32    one of them
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
widths=(64 32)
case "${1:-}" in
  "") ;;
  64 | 32) widths=("$1") ;;
  *) echo "usage: bash scripts/windows.sh [64|32]" >&2; exit 2 ;;
esac
bash scripts/setup.sh --windows

step() { printf '== %s (%ss)\n' "$1" "$SECONDS"; }
SECONDS=0
step "Linux peers of the tests: build-win/host"
cmake -S . -B build-win/host -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUSLINK_WITH_GUI=OFF >/dev/null
cmake --build build-win/host --target vantik-sim pty_echo

jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
# width BUILD TOOLCHAIN WINEARCH: cross-builds, makes the prefix, runs the tests.
width() {
  local build=$1 toolchain=$2 arch=$3
  step "Cross build: $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" -DBUSLINK_HOST_BUILD="$root/build-win/host" >/dev/null
  cmake --build "$build"
  step "Wine prefix ($arch): $build/wine"
  WINEARCH=$arch bash scripts/wine-prefix.sh "$root/$build/wine"
  # One Wine server for the whole run, instead of one started per test; a
  # server that already runs for the prefix (an earlier run's) serves as well.
  (
    # shellcheck source=wine-env.sh
    source scripts/wine-env.sh "$root/$build/wine"
    "$WINESERVER" -p >/dev/null 2>&1 || true
    trap '"$WINESERVER" -k >/dev/null 2>&1 || true' EXIT
    step "Tests under Wine ($arch): $build"
    (cd "$build" && ctest --output-on-failure -j "$jobs")
    step "Windows archive ($arch): $build/packages"
    rm -rf "$build/packages"
    (cd "$build" && cpack -G ZIP >/dev/null)
    bash scripts/zip_check.sh "$build"
  )
}
for w in "${widths[@]}"; do
  case $w in
    64) width build-win mingw-w64.cmake win64 ;;
    32) width build-win32 mingw-w64-i686.cmake win32 ;;
  esac
done
step "Windows builds and tests done"
