#!/usr/bin/env bash
# Applies the tree's style (.clang-format) to every C and C++ source, or with
# --check lists the files that differ from it and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    printf 'not in the tree'"'"'s style: %s\n' "${bad[@]}"
    echo "run: bash scripts/format.sh"
    exit 1
  fi
  echo "${#files[@]} files in style"
else
  clang-format -i "${files[@]}"
fi
