#!/usr/bin/env bash
# Checks the Windows archive of a cross build: zip_check.sh BUILD (after
# cpack -G ZIP there; scripts/windows.sh runs both). The archive is
# unpacked and
#  - holds what the install rules put there, buslink.dll, buslink.exe,
#    memverify.exe, both import libraries and the header among it;
#  - its DLL exports exactly the header's functions, undecorated;
#  - packaging/tests/zip_client.c builds against its header, once with the
#    mingw import library and once with the MSVC one, and each client opens
#    COM1 under Wine against vantik-sim, writes a page and reads it back.
set -euo pipefail
build=$(cd "${1:?usage: zip_check.sh BUILD}" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "zip check: $*" >&2; exit 1; }
zip=$(ls "$build"/packages/buslink-*-win*.zip 2>/dev/null) || fail "no archive in $build/packages"
[ "$(echo "$zip" | wc -l)" -eq 1 ] || fail "more than one archive in $build/packages"
name=$(basename "$zip" .zip)
cache() { sed -n "s|^$1:[A-Z]*=||p" "$build/CMakeCache.txt"; }
objdump=$(cache CMAKE_OBJDUMP)
triple=$(basename "$objdump" -objdump)
work=$build/zip-check
rm -rf "$work"
mkdir -p "$work"
cd "$work"

unzip -q "$zip"
top=$work/$name
[ -d "$top" ] || fail "$name.zip does not unpack into the folder $name"
(cd "$top" && find . -type f | sed 's|^\./||' | sort) >shipped
cmake --install "$build" --prefix "$work/manifest" >/dev/null
(cd manifest && find . -type f | sed 's|^\./||' | sort) >expected
diff -u expected shipped >&2 || fail "$name.zip holds other files than the install rules (- installed, + shipped)"
for f in bin/buslink.dll bin/buslink.exe bin/memverify.exe lib/libbuslink.dll.a lib/buslink.lib lib/buslink.def \
  include/buslink/buslink.h README-windows.txt LICENSE.txt; do
  grep -qx "$f" shipped || fail "$name.zip has no $f"
done
echo "ok: $name.zip holds its $(wc -l <shipped) files"

cmake -DDLL="$top/bin/buslink.dll" -DOBJDUMP="$objdump" -DINCLUDE="$top/include" \
  -P "$source/buslink/tests/win32/exports_check.cmake"

cc=("$triple-gcc-posix" -std=c11 -Wall -Wextra -Werror -I"$top/include" "$source/packaging/tests/zip_client.c")
"${cc[@]}" -L"$top/lib" -lbuslink -o client_mingw.exe
"${cc[@]}" "$top/lib/buslink.lib" -o client_msvc_lib.exe
cp "$top/bin/buslink.dll" .
prefix=$(cache BUSLINK_WINEPREFIX)
host=$(cache BUSLINK_HOST_BUILD)
for client in client_mingw client_msvc_lib; do
  bash "$source/buslink/tests/win32/with_peer.sh" "$prefix" 1 "$host/vantiksim/vantik-sim" --8bit \
    --eeprom 0xAE:24c02 --link @LINK@ -- "$work/$client.exe" || fail "$client.exe failed under Wine"
done
echo "ok: clients built against $name.zip (mingw and MSVC import libraries) write and read back a page under Wine"
