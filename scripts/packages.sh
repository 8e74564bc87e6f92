#!/usr/bin/env bash
# Makes sure the Debian packages of the named purposes (scripts/packages.txt) are installed.
# Missing ones are installed with apt-get when running as root; otherwise the one apt-get line to
# run is printed and the status is 1. Sourced by scripts/demo.sh and scripts/test.sh, or run:
#
#   scripts/packages.sh PURPOSE...     e.g. scripts/packages.sh build tests tools
#   scripts/packages.sh --list PURPOSE...   print the packages, one a line, and install nothing
#
# KIVO_SKIP_PACKAGES=1 skips the check (a machine without dpkg, or packages installed otherwise).

# The packages of the purposes given, from scripts/packages.txt.
kivo_packages_of() {
  local list purpose line name
  list="$(dirname "${BASH_SOURCE[0]}")/packages.txt"
  for purpose in "$@"; do
    line=$(grep -E "^$purpose:" "$list" || true)
    if [ -z "$line" ]; then
      echo "packages: no purpose \"$purpose\" in $list" >&2
      return 2
    fi
    for name in ${line#*:}; do echo "$name"; done
  done | awk '!seen[$0]++'
}

# Installs what is missing of the purposes given; 0 when everything is there afterwards.
kivo_ensure_packages() {
  [ "${KIVO_SKIP_PACKAGES:-0}" != 1 ] || return 0
  local wanted missing=() pkg
  wanted=$(kivo_packages_of "$@") || return 2
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "packages: dpkg-query not found: install these by hand, then set KIVO_SKIP_PACKAGES=1:" \
      $wanted >&2
    return 1
  fi
  for pkg in $wanted; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" = installed ] ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "packages: missing Debian packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "=== installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # A fresh machine has no package lists yet; a failed update still lets an install from the
  # lists already there go ahead.
  # Another apt-get or dpkg may hold the lock: each waits for it up to 10 minutes.
  apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null ||
    echo "packages: apt-get update failed; trying the install" >&2
  apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" \
    >/dev/null || {
    echo "packages: apt-get install ${missing[*]} failed" >&2
    return 1
  }
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  if [ "${1:-}" = --list ]; then
    shift
    kivo_packages_of "$@"
  else
    [ $# -gt 0 ] || { echo "usage: $0 [--list] PURPOSE..." >&2; exit 2; }
    kivo_ensure_packages "$@"
  fi
fi
