#!/usr/bin/env bash
# kivo-platform-conformance's command line and its report as a user meets them: the exit status
# and the streams of each case of the table, a passing run whose standard error stays empty, and
# a report that cannot be written.
#
#   conformance_cli_test.sh PROGRAM [--private-root-env VARIABLE]
set -euo pipefail
program=$1
shift
root_args=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-conformance-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# status | what standard output holds (a grep -E pattern, or "empty") | standard error likewise |
# the arguments
cases=(
  "0|^Usage: kivo-platform-conformance |empty|--help"
  "0|^Usage: kivo-platform-conformance |empty|-h"
  "0|^kivo-platform-conformance \(kivo_sysinfocache\) [0-9.]+\$|empty|-V"
  "0|^kivo-platform-conformance \(kivo_sysinfocache\) [0-9.]+\$|empty|--version"
  "0|^ipc\.whole-messages |empty|--list"
  "2|empty|unknown option --bogus|--list --bogus"
  "2|empty|unknown option --bogus|--bogus --list"
  "2|empty|unknown option -x|-x --help"
  "2|empty|option --name-prefix needs a value|--list --name-prefix"
  "2|empty|no arguments are taken, not \"extra\"|--list extra"
  "0|^ipc\.whole-messages |empty|--name-prefix=zz_ --list"
)
for row in "${cases[@]}"; do
  IFS='|' read -r status out err arguments <<<"$row"
  read -r -a words <<<"$arguments"
  got=0
  "$program" "${words[@]}" >"$work/out" 2>"$work/err" || got=$?
  [ "$got" = "$status" ] || fail "'$arguments': status $got, not $status: $(cat "$work/err")"
  for stream in out err; do
    want=${!stream}
    if [ "$want" = empty ]; then
      [ ! -s "$work/$stream" ] || fail "'$arguments': standard $stream holds: $(cat "$work/$stream")"
    else
      grep -qE -- "$want" "$work/$stream" ||
        fail "'$arguments': standard $stream lacks /$want/: $(cat "$work/$stream")"
    fi
  done
done

# A passing run: a PASS line per requirement and the summary, nothing on standard error; -q keeps
# the summary alone; with GNU's = form of the option.
requirements=$("$program" --list | wc -l)
"$program" --name-prefix=kivo_cli_ ${root_args[@]+"${root_args[@]}"} >"$work/out" 2>"$work/err" ||
  fail "a run failed: $(cat "$work/out" "$work/err")"
[ "$(grep -c '^PASS ' "$work/out")" = "$requirements" ] ||
  fail "not one PASS line per requirement: $(cat "$work/out")"
[ "$(tail -n 1 "$work/out")" = "conformant: 0 of $requirements requirements failed" ] ||
  fail "the summary is not the last line: $(tail -n 1 "$work/out")"
[ ! -s "$work/err" ] || fail "a passing run writes to standard error: $(cat "$work/err")"
"$program" -q ${root_args[@]+"${root_args[@]}"} >"$work/out" 2>"$work/err" || fail "-q failed"
[ "$(cat "$work/out")" = "conformant: 0 of $requirements requirements failed" ] ||
  fail "-q prints more than the summary: $(cat "$work/out")"

# The report lost: a status that says so, and a line on standard error.
if [ -w /dev/full ]; then
  for arguments in "" "-q" "--list" "--help"; do
    read -r -a words <<<"$arguments"
    got=0
    "$program" ${words[@]+"${words[@]}"} ${root_args[@]+"${root_args[@]}"} >/dev/full \
      2>"$work/err" || got=$?
    [ "$got" = 5 ] || fail "'$arguments' > /dev/full: status $got, not 5"
    grep -q 'cannot write to standard output' "$work/err" ||
      fail "'$arguments' > /dev/full says nothing: $(cat "$work/err")"
  done
fi
[ "$failures" -eq 0 ] || exit 1
echo "conformance command line: ${#cases[@]} cases, a quiet passing run, a lost report refused"
