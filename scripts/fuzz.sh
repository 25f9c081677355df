#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) into build-fuzz, replays the committed corpus, then fuzzes each
# target for the given number of seconds (default 60; 0 only replays).
# New inputs go to build-fuzz/corpus/<target>, findings to build-fuzz/findings,
# the targets' output to build-fuzz/<target>.out.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: bash scripts/fuzz.sh [SECONDS per target, default 60; 0 only replays the corpus]" >&2
  exit 2
fi
bash scripts/setup.sh --fuzz
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build-fuzz
mkdir -p build-fuzz/findings

# Runs a target with the given arguments; on failure shows the end of its output.
run() {
  local target="$1"; shift
  local out="build-fuzz/${target}.out"
  if ! "build-fuzz/fuzz_${target}" -artifact_prefix="build-fuzz/findings/${target}-" "$@" > "$out" 2>&1; then
    tail -n 60 "$out"
    echo "fuzz target ${target} failed: the input is in build-fuzz/findings"
    exit 1
  fi
}

for target in datalink_rx i2c_messages daemon_request; do
  seeds="fuzz/corpus/${target}"
  work="build-fuzz/corpus/${target}"
  mkdir -p "$work"
  echo "== ${target}: replaying the $(ls "$seeds" | wc -l) corpus inputs"
  run "$target" -runs=0 "$seeds"
  if [ "$seconds" -gt 0 ]; then
    echo "== ${target}: fuzzing for ${seconds} s"
    run "$target" -max_total_time="$seconds" -print_final_stats=1 "$work" "$seeds"
    grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "build-fuzz/${target}.out"
  fi
done
