#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM [ARGS...].
# The prefix is made on first use (wine-prefix.sh) and reused after. CTest
# starts every cross-built test through this script.
#
# The program's output goes through files: Wine starts its desktop process
# from the first program that makes a window, that process inherits the
# program's output and outlives it, and a pipe it held would keep CTest
# waiting for its end. tail follows the files until the program has ended.
set -euo pipefail
prefix=$1
shift
here=$(dirname "$0")
bash "$here/wine-prefix.sh" "$prefix"
# shellcheck source=wine-env.sh
source "$here/wine-env.sh" "$prefix"
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$WINE" "$@" <&0 >"$out" 2>"$err" &
pid=$!
tail -n +1 -f --pid="$pid" "$out" &
tail_out=$!
tail -n +1 -f --pid="$pid" "$err" >&2 &
tail_err=$!
status=0
wait "$pid" || status=$?
wait "$tail_out" "$tail_err" || true
exit "$status"
