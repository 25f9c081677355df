#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs every test: the fuzz targets (the committed corpus, then a minute of
# fuzzing each), the CTest suite, the Debian packages and the check of what
# they ship (scripts/package.sh), then the Windows build and its tests under
# Wine (scripts/windows.sh), whose CTest summary closes the output.
#   test.sh           the full run (what CI runs)
#   test.sh --quick   without the fuzz targets, the packages and the Windows build, for a fast local loop
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  -h | --help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: bash scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

if [ $quick -eq 1 ]; then
  bash scripts/setup.sh --tests
else
  bash scripts/setup.sh --tests --fuzz --windows # all at once: one apt-get update at most
fi
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUSLINK_SANITIZE=ON -DBUILD_TESTING=ON
cmake --build build-test
if [ $quick -eq 0 ]; then
  bash scripts/fuzz.sh 60
fi

# Qt wants a private runtime folder and says so when there is none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  runtime=$(mktemp -d)
  export XDG_RUNTIME_DIR="$runtime"
  trap 'rm -rf "$runtime"' EXIT
fi
(cd build-test && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)")
if [ $quick -eq 0 ]; then
  bash scripts/package.sh
  bash scripts/windows.sh
fi
