#!/usr/bin/env bash
# The program answers --version and --help and refuses unknown options with a
# usage line and status 2, without starting: no config folder is created.
set -uo pipefail
bin=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
export XDG_CONFIG_HOME=$t/config
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$(timeout 10 "$bin" --version); rc=$?
[ $rc -eq 0 ] || fail "--version exit $rc"
[[ $out =~ ^velk-agent\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed '$out'"

out=$(timeout 10 "$bin" --help); rc=$?
[ $rc -eq 0 ] || fail "--help exit $rc"
grep -q '^Usage: velk-agent ' <<<"$out" || fail "--help printed '$out'"
grep -q -- '--version' <<<"$out" || fail "--help does not list --version"

err=$(timeout 10 "$bin" --no-such-flag 2>&1 >/dev/null); rc=$?
[ $rc -eq 2 ] || fail "unknown option exit $rc"
grep -q "unrecognized option '--no-such-flag'" <<<"$err" || fail "unknown option said '$err'"
grep -q '^Usage: velk-agent ' <<<"$err" || fail "no usage line in '$err'"

[ ! -e "$XDG_CONFIG_HOME/velk-agent" ] || fail "a refused or answered command line started the agent"
echo OK
