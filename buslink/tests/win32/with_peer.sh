#!/usr/bin/env bash
# Runs a Windows program under Wine with a Linux peer behind one of the Wine
# prefix's COM ports, then an optional check once the peer has stopped:
#   with_peer.sh PREFIX PORTNO PEER [ARGS...] -- PROGRAM [ARGS...] [-- CHECK [ARGS...]]
# @LINK@ in the peer's arguments becomes the link that COM<PORTNO> follows
# (PREFIX/ports/com<PORTNO>). The peer runs until the program has ended and
# is then stopped with SIGTERM. Exit status: the program's, else the check's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/../../../scripts
prefix=$1 portno=$2
shift 2
link=$prefix/ports/com$portno
peer=() program=() check=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do peer+=("${1//@LINK@/$link}"); shift; done
shift
while [ $# -gt 0 ] && [ "$1" != "--" ]; do program+=("$1"); shift; done
[ $# -gt 0 ] && shift && check=("$@")

bash "$scripts/wine-prefix.sh" "$prefix"
rm -f "$link"
"${peer[@]}" </dev/null >"peer-com$portno.out" 2>"peer-com$portno.err" &
peer_pid=$!
stop_peer() {
  kill -TERM "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
}
trap stop_peer EXIT
for _ in $(seq 100); do
  [ -e "$link" ] && break
  kill -0 "$peer_pid" 2>/dev/null || { echo "the peer ended early:" >&2; cat "peer-com$portno.err" >&2; exit 1; }
  sleep 0.1
done
[ -e "$link" ] || { echo "the peer made no $link" >&2; exit 1; }

status=0
bash "$scripts/wine-run.sh" "$prefix" "${program[@]}" || status=$?
stop_peer
trap - EXIT
if [ "$status" -ne 0 ]; then
  echo "peer's error output:" >&2
  cat "peer-com$portno.err" >&2
  exit "$status"
fi
[ ${#check[@]} -eq 0 ] || "${check[@]}"
