#!/usr/bin/env bash
# Makes a Wine prefix for the tests once: wine-prefix.sh PREFIX. Later calls
# find it ready and return at once. The prefix has Wine's null graphics
# driver (windows without a display) and COM1..COM9 mapped to the links
# PREFIX/ports/com1..com9, which a test points at an emulator's
# pseudo-terminal (vantik-sim --link PREFIX/ports/com1).
set -euo pipefail
prefix=$1
[ -e "$prefix/.buslink-ready" ] && exit 0
here=$(dirname "$0")
# shellcheck source=wine-env.sh
source "$here/wine-env.sh" "$prefix"
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
[ -e "$prefix/.buslink-ready" ] && exit 0
log=$prefix.log
echo "Making the Wine prefix $prefix (log: $log)" >&2
{
  # No Mono or Gecko: the tests need neither, and they cannot be fetched here.
  WINEDLLOVERRIDES="mscoree,mshtml=" "$WINE" wineboot --init
  mkdir -p "$prefix/ports"
  {
    printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]\r\n"Graphics"="null"\r\n\r\n'
    printf '[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
    for n in 1 2 3 4 5 6 7 8 9; do
      printf '"COM%s"="%s"\r\n' "$n" "$prefix/ports/com$n"
    done
  } >"$prefix/buslink.reg"
  "$WINE" regedit /S 'Z:'"${prefix//\//\\}"'\buslink.reg'
  "$WINESERVER" -w
} >"$log" 2>&1 || {
  echo "Making the Wine prefix failed; see $log" >&2
  exit 1
}
touch "$prefix/.buslink-ready"
