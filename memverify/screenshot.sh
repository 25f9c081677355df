#!/usr/bin/env bash
# Renders the dialog after a passing verify against vantik-sim into
# docs/memverify.png: the end-to-end test saves what it grabs there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-screenshot}
cmake -S . -B "$build" -G Ninja -DMEMVERIFY_E2E=ON >/dev/null
cmake --build "$build" --target memverify_e2e_test
mkdir -p docs
run=(env MEMVERIFY_SCREENSHOT="$PWD/docs/memverify.png"
     "$build/memverify/tests/memverify_e2e_test" openTwiceThenFillWriteVerifyAndClose)
if command -v xvfb-run >/dev/null; then
  xvfb-run -a "${run[@]}"             # the platform's own widget look
else
  QT_QPA_PLATFORM=offscreen "${run[@]}"
fi
echo "wrote docs/memverify.png"
