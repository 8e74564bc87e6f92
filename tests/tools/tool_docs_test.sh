#!/usr/bin/env bash
# Every long option that a tool's --help lists is in its manual page and completed by the bash
# completion, and --version names the project's version: the three cannot drift apart.
#
#   tool_docs_test.sh MONITOR HAL_SIM MAN_DIR COMPLETION VERSION
set -euo pipefail
monitor=$1 sim=$2 man_dir=$3 completion=$4 version=$5
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# shellcheck disable=SC1090
source "$completion"
for tool in "$monitor" "$sim"; do
  name=$(basename "$tool")
  page="$man_dir/$name.1"
  [ -f "$page" ] || { fail "no manual page $page"; continue; }
  [ "$("$tool" --version)" = "$name (kivo_sysinfocache) $version" ] ||
    fail "$name --version does not say $version"
  options=$("$tool" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)
  [ -n "$options" ] || fail "$name --help lists no options"
  function=$(complete -p "$name" | sed -E 's/.*-F ([^ ]+).*/\1/')
  for option in $options; do
    # The page writes a dash as \-.
    grep -qF -- "${option//-/\\-}" "$page" || fail "$name: $option is not in $page"
    COMP_WORDS=("$name" "$option")
    COMP_CWORD=1
    COMPREPLY=()
    "$function"
    printf '%s\n' "${COMPREPLY[@]}" | grep -qE -- "^$option=?\$" ||
      fail "$name: the completion does not offer $option"
  done
done
# The values of the monitor's options are completed too.
COMP_WORDS=(sysinfo-monitor --watch tac,gp)
COMP_CWORD=2
COMPREPLY=()
_kivo_sysinfo_monitor
[ "${COMPREPLY[*]}" = "tac,gpslock" ] || fail "--watch tac,gp completes to '${COMPREPLY[*]}'"
COMP_WORDS=(sysinfo-monitor --timestamps=re)
COMP_CWORD=1
COMPREPLY=()
_kivo_sysinfo_monitor
[ "${COMPREPLY[*]}" = "--timestamps=relative" ] || fail "--timestamps=re completes to '${COMPREPLY[*]}'"
[ "$failures" -eq 0 ] && echo "tool docs: --help, manual pages and completion agree"
exit $((failures > 0))
