#!/usr/bin/env bash
# Runs a test program as a user other than root, for the kernel's refusals
# that root is exempt from (an exclusive tty, device permissions).
#
#   as_unprivileged.sh --setup                      create the user buslink-test when missing
#   as_unprivileged.sh [--copy FILE]... -- PROGRAM [ARGS...]
#
# As root, PROGRAM runs as buslink-test (made when missing) in /tmp. When
# that user cannot reach PROGRAM or a --copy file (a build tree under /root,
# say), they are copied into a fresh folder under /tmp first, which the
# program then finds in BUSLINK_TEST_BIN_DIR and LD_LIBRARY_PATH. Not as
# root, PROGRAM runs as it is: the caller is unprivileged already.
# Exit status: the program's, or 77 (skipped) when no such user can be had.
set -euo pipefail
user=buslink-test

have_user() { id -u "$user" > /dev/null 2>&1; }

# useradd locks the user database; another test may hold it for a moment.
make_user() {
  for _ in 1 2 3 4 5; do
    have_user && return 0
    useradd --system --no-create-home --shell /usr/sbin/nologin "$user" 2> /dev/null && return 0
    sleep 1
  done
  have_user
}

if [ "${1:-}" = --setup ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "as_unprivileged: not root: the tests run as $(id -un), unprivileged already"
    exit 0
  fi
  make_user || { echo "as_unprivileged: cannot create the user $user with useradd"; exit 77; }
  echo "as_unprivileged: the tests run as $user (uid $(id -u "$user"))"
  exit 0
fi

copies=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  case "$1" in
    --copy) copies+=("$2"); shift 2 ;;
    *) echo "as_unprivileged: unknown option $1" >&2; exit 2 ;;
  esac
done
[ "${1:-}" = -- ] && shift
[ $# -gt 0 ] || { echo "usage: as_unprivileged.sh [--copy FILE]... -- PROGRAM [ARGS...]" >&2; exit 2; }
program="$1"; shift

if [ "$(id -u)" != 0 ]; then
  exec "$program" "$@"
fi
if ! make_user; then
  echo "as_unprivileged: no user $user and useradd cannot create it: skipped"
  exit 77
fi

reachable=yes
for f in "$program" "${copies[@]}"; do
  runuser -u "$user" -- test -r "$f" || reachable=no
done
if [ "$reachable" = yes ]; then
  cd /tmp
  exec runuser -u "$user" -- "$program" "$@"
fi

dir="$(mktemp -d /tmp/buslink-unprivileged.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
cp -L "$program" "${copies[@]}" "$dir/"
chmod -R a+rX "$dir"
echo "as_unprivileged: $user cannot reach $(dirname "$program"): running a copy in $dir"
cd "$dir"
status=0
runuser -u "$user" -- env BUSLINK_TEST_BIN_DIR="$dir" LD_LIBRARY_PATH="$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  "$dir/$(basename "$program")" "$@" || status=$?
exit "$status"
