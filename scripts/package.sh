#!/usr/bin/env bash
# Builds the Debian packages into build-pkg/packages/ and checks what they
# ship (scripts/package_check.sh): a release build for the prefix /usr
# without the tests, then cpack. Debian 12; the tools come with
#   bash scripts/setup.sh --tests
#   package.sh            build, package and check
#   package.sh --build    build and package only
set -euo pipefail
cd "$(dirname "$0")/.."
check=1
case "${1:-}" in
  "") ;;
  --build) check=0 ;;
  -h | --help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: bash scripts/package.sh [--build]" >&2; exit 2 ;;
esac
# The library lies on the system's path under /usr: the programs need no
# RPATH there. The Python package goes where Debian's python3 packages go.
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_RPATH=ON \
  -DBUSLINK_PYTHON_INSTALL_DIR=lib/python3/dist-packages >/dev/null
cmake --build build-pkg
rm -rf build-pkg/packages
(cd build-pkg && cpack -G DEB >/dev/null)
ls build-pkg/packages/*.deb
[ $check -eq 0 ] || bash scripts/package_check.sh build-pkg
