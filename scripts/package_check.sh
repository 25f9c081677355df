#!/usr/bin/env bash
# Checks what the Debian packages of a build ship: package_check.sh BUILD
# (scripts/package.sh makes them in BUILD/packages). Each .deb is extracted
# with dpkg-deb -x into one tree, as if installed, and
#  - its file list must be what the install rules of its component put
#    there (the install manifest), the manual pages compressed;
#  - lintian finds no error in any of them;
#  - examples/ builds against the extracted libbuslink-dev, through pkg-config
#    and through find_package(buslink), and runs against the extracted
#    vantik-sim, with the extracted library;
#  - the extracted Python package imports, finds the extracted library on
#    its own and reads the emulator's EEPROM.
set -euo pipefail
build=$(cd "${1:?usage: package_check.sh BUILD}" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package check: $*" >&2; exit 1; }
root=$work/root

# component package, from the packaging the build wrote.
cat >"$work/components.cmake" <<'CMAKE'
include(${CONFIG})
foreach(c ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${c} C)
  message("${c} ${CPACK_DEBIAN_${C}_PACKAGE_NAME}")
endforeach()
CMAKE
mapfile -t components < <(cmake -DCONFIG="$build/CPackConfig.cmake" -P "$work/components.cmake" 2>&1)
[ ${#components[@]} -gt 0 ] || fail "no components in $build/CPackConfig.cmake"

for line in "${components[@]}"; do
  read -r component package <<<"$line"
  deb=$(ls "$build"/packages/"${package}"_*.deb 2>/dev/null) || fail "no package $package for component $component"
  dpkg-deb -x "$deb" "$root"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort >"$work/$package.shipped"
  DESTDIR=$work/manifest cmake --install "$build" --component "$component" >/dev/null
  sed "s|^$work/manifest||; s|\(/share/man/.*\)|\1.gz|" "$build/install_manifest_$component.txt" | sort >"$work/$package.expected"
  diff -u "$work/$package.expected" "$work/$package.shipped" >&2 ||
    fail "$package ships other files than the install rules of '$component' (- installed, + shipped)"
  echo "ok: $package ships its $(wc -l <"$work/$package.shipped") files"
done

if ! lintian --fail-on error "$build"/packages/*.deb >"$work/lintian" 2>&1; then
  cat "$work/lintian" >&2
  fail "lintian found errors (above)"
fi
grep -v 'running with root' "$work/lintian" || true
echo "ok: lintian finds no error"

usr=$root/usr
libdir=$(dirname "$(find "$usr/lib" -name 'libbuslink.so.*' -type f | head -n 1)")
cmake -S "$source/examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$usr" >/dev/null
cmake --build "$work/examples" >/dev/null
for program in link_status link_status_cmake eeprom_peek; do
  ldd "$work/examples/$program" | grep -q "$libdir/libbuslink.so" || fail "$program is not linked to the extracted library"
done

link=$work/vantik
"$usr/bin/vantik-sim" --8bit --eeprom 0xA0:24c02 --link "$link" </dev/null >/dev/null 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do
  [ -e "$link" ] && break
  kill -0 "$sim_pid" 2>/dev/null || fail "vantik-sim ended early: $(cat "$work/sim.err")"
  sleep 0.1
done
export LD_LIBRARY_PATH=$libdir BUSLINK_COM1=$link
for program in link_status link_status_cmake; do
  "$work/examples/$program" 1 | grep -q '^firmware ' || fail "$program did not open the link"
done
"$work/examples/eeprom_peek" --port 1 0xA0 8 >/dev/null || fail "eeprom_peek did not read the EEPROM"
echo "ok: the examples build against libbuslink-dev (pkg-config, find_package) and run against vantik-sim"
"$usr/bin/buslink" --port "$link" get -y 0x50 0x00 >/dev/null || fail "the extracted buslink did not read the EEPROM"
# buslink run finds the preload library in its private folder beside the program.
if command -v i2cget >/dev/null; then
  "$usr/bin/buslink" --port "$link" run --bus 1 -- i2cget -y 1 0x50 0x00 >/dev/null 2>&1 ||
    fail "the extracted buslink run did not read the EEPROM through /dev/i2c-1"
fi
unset LD_LIBRARY_PATH

python=$(find "$usr/lib" -type d -path '*/dist-packages/buslink')
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=$(dirname "$python") /usr/bin/python3 - "$python" "$libdir" "$link" <<'PY'
import sys, buslink, buslink._native as native
package, libdir, link = sys.argv[1:]
assert buslink.__file__ == package + "/__init__.py", buslink.__file__
with buslink.SMBus(link) as bus:
    bus.read_byte_data(0x50, 0)
loaded = [l.split()[-1] for l in open("/proc/self/maps") if "libbuslink.so" in l]
assert loaded and all(l.startswith(libdir + "/") for l in loaded), loaded
PY
echo "ok: the extracted Python package finds the extracted library and reads the EEPROM"
