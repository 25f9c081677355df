#!/usr/bin/env bash
# Runs the README's examples as written: every ```sh example block, each in a
# fresh folder where `build` is the given build tree, with the PATH of the
# shell that runs this (the built programs are not on it unless a block puts
# them there, as a reader's are not), within a time limit (the emulator's link /tmp/vantik is
# put in that folder). The emulator lines of a block start
# the devices its commands use; what a block leaves running stops with it.
#   scripts/readme_examples.sh BUILD_DIR [README]
set -uo pipefail
build=$(cd "${1:?usage: readme_examples.sh BUILD_DIR [README]}" && pwd)
readme="${2:-$(dirname "$0")/../README.md}"
limit=180

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each example block goes to $work/block-LINE.sh, LINE being its first line.
awk -v dir="$work" '
  /^```sh example/ { inblock = 1; file = sprintf("%s/block-%04d.sh", dir, NR + 1); next }
  inblock && /^```/ { inblock = 0; close(file); next }
  inblock { print > file }
' "$readme"

# Ends a block's background programs with it, keeping the block's status.
PROLOGUE='trap '"'"'s=$?; trap "" TERM; kill -TERM 0 2>/dev/null; exit $s'"'"' EXIT'

# Runs one block in its own session; its background programs are in its
# process group, which is stopped when the block ends.
run_block() {
  local script="$1" dir status
  dir=$(mktemp -d -p "$work")
  ln -s "$build" "$dir/build"
  # The emulator's link goes into the block's own folder, so that runs side
  # by side (two checkouts' tests) do not meet at /tmp/vantik.
  { printf '%s\n' "$PROLOGUE"; sed "s|/tmp/vantik|$dir/vantik|g" "$script"; } > "$dir/.example.sh"
  (cd "$dir" && timeout -k 5 "$limit" setsid bash -e -o pipefail .example.sh) > "$work/out" 2>&1
  status=$?
  rm -rf "$dir"
  return $status
}

failed=0 count=0
for script in "$work"/block-*.sh; do
  [ -e "$script" ] || break
  count=$((count + 1))
  line=$(basename "$script" .sh)
  line=$((10#${line#block-}))
  if run_block "$script"; then
    echo "ok: README.md line $line"
  else
    echo "FAILED: the example at README.md line $line:"
    sed 's/^/    /' "$script"
    echo "  printed:"
    sed 's/^/    /' "$work/out"
    failed=$((failed + 1))
  fi
done
echo "$count README examples, $failed failed"
[ "$count" -gt 0 ] && [ "$failed" -eq 0 ]
