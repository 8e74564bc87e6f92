#!/usr/bin/env bash
# Every option that a tool's --help lists is in its manual page (short and long) and every long
# one is completed by the bash completion; every KIVO_HOST_* setting that --help names is in the
# page's ENVIRONMENT; each page has the sections a user looks for and man and lexgrog read it
# without a warning; --version and -V name the project's version, and --help goes to standard
# output with status 0: they cannot drift apart.
#
#   tool_docs_test.sh VERSION MAN_DIR... -- PROGRAM COMPLETION [PROGRAM COMPLETION]...
#
# The page of PROGRAM is <name>.1 in one of the MAN_DIRs; every page found there is read by man.
set -euo pipefail
version=$1
shift
man_dirs=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do man_dirs+=("$1"); shift; done
shift
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

tools=()
while [ $# -ge 2 ]; do
  tools+=("$1")
  # shellcheck disable=SC1090
  source "$2"
  shift 2
done
for tool in "${tools[@]}"; do
  name=$(basename "$tool")
  page=""
  for dir in "${man_dirs[@]}"; do [ -f "$dir/$name.1" ] && page="$dir/$name.1"; done
  [ -n "$page" ] || { fail "no manual page $name.1 in ${man_dirs[*]}"; continue; }
  "$tool" --help >/dev/null 2>&1 || fail "$name --help exits with status $?"
  [ -z "$("$tool" --help 2>&1 >/dev/null)" ] || fail "$name --help writes to standard error"
  for flag in --version -V; do
    [ "$("$tool" "$flag")" = "$name (kivo_sysinfocache) $version" ] ||
      fail "$name $flag does not say $version"
  done
  # The short options: "  -X, --long" at the start of a line of the help.
  for short in $("$tool" --help | sed -nE 's/^  (-[A-Za-z0-9]), --.*/\1/p'); do
    grep -qF -- "\\${short}" "$page" || fail "$name: $short is not in $page"
  done
  for section in SYNOPSIS OPTIONS ENVIRONMENT "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "\.SH \"\{0,1\}$section\"\{0,1\}" "$page" || fail "$name: $page has no $section section"
  done
  environment=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' "$page")
  for variable in $("$tool" --help | grep -oE 'KIVO_HOST_[A-Z_]*[A-Z]' | sort -u); do
    grep -qF -- "$variable" <<<"$environment" || fail "$name: $variable is not in the ENVIRONMENT of $page"
  done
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
# man and lexgrog (man-db) read every page, the scenario format's too, without a warning.
for page in $(for dir in "${man_dirs[@]}"; do ls "$dir"/*.[1-9]; done); do
  warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
    fail "man cannot read $page"
  [ -z "$warnings" ] || fail "man warns about $page: $warnings"
  lexgrog "$page" >/dev/null 2>&1 || fail "lexgrog cannot read the NAME of $page"
done
[ -f "${man_dirs[0]}/sysinfo-scenario.5" ] || fail "no manual page of the scenario format"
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
COMP_WORDS=(sysinfo-monitor --json=p)
COMP_CWORD=1
COMPREPLY=()
_kivo_sysinfo_monitor
[ "${COMPREPLY[*]}" = "--json=pretty" ] || fail "--json=p completes to '${COMPREPLY[*]}'"
[ "$failures" -eq 0 ] && echo "tool docs: --help, manual pages and completion agree"
exit $((failures > 0))
