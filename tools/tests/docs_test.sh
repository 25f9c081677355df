#!/usr/bin/env bash
# The manual page and the bash completion against the program as built:
# every command and option its help names is in the manual page, and the
# completion offers commands, options and values.
# Usage: docs_test.sh BUSLINK MANUAL_PAGE COMPLETION
set -uo pipefail
buslink=$1 manual=$2 completion=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

commands=$("$buslink" --help | sed -n '/^commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[ -n "$commands" ] || fail "no commands in buslink --help"
for command in "" $commands; do
    [ -z "$command" ] || grep -q "^\.SS $command\b" "$manual" || fail "$manual has no section for '$command'"
    for option in $("$buslink" $command --help | grep -oE '(^|[][[:space:](|,])(--[a-z0-9][a-z0-9-]*|-[a-zA-Z])' |
        sed 's/^[^-]*//' | sort -u); do
        grep -qF -- "${option//-/\\-}" "$manual" || fail "$manual does not name ${command:-the common option} $option"
    done
done

# shellcheck source=/dev/null
source "$completion"
offers() { # offers EXPECTED WORD... : completing the last WORD offers EXPECTED
    local expected=$1
    shift
    COMP_WORDS=("$buslink" "$@")
    COMP_CWORD=$#
    _buslink
    printf '%s\n' "${COMPREPLY[@]}" | grep -qx -- "$expected" || fail "completing '$*' does not offer $expected (${COMPREPLY[*]})"
}
offers detect ""
offers ports po
offers eeprom --json ee
offers -a detect -
offers -y detect -
offers --port detect --p
offers --addr-bytes --port 1 get --addr-b
offers write eeprom w
offers 24c64 eeprom write x.bin --device 24c6
offers ihex eeprom write x.bin --format ""
offers 4 --log x --log-level ""
offers w dump 0x50 ""
offers w dump -r 0x00-0x0f 0x50 ""
offers c get 0x48 0x00 ""
offers b set 0x48 0x00 0x12 ""
offers --read-twice transfer --r

[ "$failures" -eq 0 ] && echo "manual page and completion match the program"
exit $((failures > 0))
