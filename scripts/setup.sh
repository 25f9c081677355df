#!/usr/bin/env bash
# Installs the Debian 12 packages that a job needs and that are missing, as
# root, with apt-get; several jobs may be named at once:
#   setup.sh             the main job: build and run vantik-sim, memverify and
#                        the buslink program (scripts/demo.sh)
#   setup.sh --tests     the test suite (scripts/test.sh)
#   setup.sh --fuzz      the fuzz targets (scripts/fuzz.sh)
#   setup.sh --windows   the Windows cross build and its tests under Wine (scripts/windows.sh)
# The package lists are read once (apt-get update), and only when something
# is missing. Recommended packages are left out: nothing here needs them, and
# Qt's alone (a GTK theme) would pull in GTK 3.
set -euo pipefail

# What every job builds with.
build=(cmake ninja-build g++)
# Qt 6 Widgets for memverify.
gui=(qt6-base-dev)
# The test suite, beside the build and Qt.
tests=(libgtest-dev libgmock-dev # the unit tests (GoogleTest, GoogleMock)
       pkg-config                # the installed-package test builds the examples with it
       clang-format              # the style check (scripts/format.sh, format_check)
       doxygen                   # the reference's check (docs_without_warnings)
       xvfb xauth                # a virtual display: xvfb-run memverify, memverify/screenshot.sh
       python3 python3-pytest python3-venv  # the Python package's tests and its pip install check
       ser2net                   # the network ports' tests: tcp:// and rfc2217:// in front of the emulator
       i2c-tools python3-smbus2 python3-smbus  # the programs run on /dev/i2c-N under buslink run
       dpkg-dev file lintian)    # the Debian packages: dpkg-shlibdeps for CPack, and their check
# The fuzz targets: clang with libFuzzer and its sanitizer runtimes (about 290 MB).
fuzz=(clang libclang-rt-14-dev)
# The Windows builds: the cross compilers for 64-bit and 32-bit Windows,
# GoogleTest for the host's test peers and as sources for the cross-built
# tests, Wine for both widths to run them (wine32 is an i386 package).
windows=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libgtest-dev googletest wine64 wine32:i386)

usage() { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; }

packages=("${build[@]}")
[ $# -gt 0 ] || packages+=("${gui[@]}")
for arg in "$@"; do
  case "$arg" in
    --tests) packages+=("${gui[@]}" "${tests[@]}") ;;
    --fuzz) packages+=("${fuzz[@]}") ;;
    --windows) packages+=("${windows[@]}") ;;
    -h | --help) usage; exit 0 ;;
    *) echo "setup.sh: unknown argument '$arg'" >&2; usage >&2; exit 2 ;;
  esac
done

if ! command -v dpkg-query >/dev/null; then
  echo "setup.sh: not a Debian system, nothing installed; the build needs (Debian names): ${packages[*]}" >&2
  exit 0
fi
missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: missing packages: ${missing[*]}" >&2
  echo "install them as root: apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
# 32-bit Wine comes from the i386 architecture, which dpkg must know first.
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
