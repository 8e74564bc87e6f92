#!/usr/bin/env bash
# Records the library's current ABI as the baseline that the abi_check test compares with:
# abi/kivo_sysinfocache.abi (the host, x86_64) and abi/kivo_sysinfocache.armv7.abi (the device,
# from the ARM cross build). Run it when a change of the public interface is meant, and commit
# the new baselines together with that change. docs/platform-build.md says when the change also
# needs a new SONAME.
#
#   scripts/update-abi-baseline.sh [--accept-incompatible] [host] [armv7]
#
# Each baseline comes from a RelWithDebInfo build without sanitizers, the configuration in which
# abi_check runs. Before writing a baseline the script shows how the ABI changed. An incompatible
# change with an unchanged SONAME is refused: bump the major version in CMakeLists.txt's project()
# first, or, for a change that libabigail classes as incompatible but that no client can notice
# (docs/platform-build.md), pass --accept-incompatible.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${KIVO_JOBS:-$(nproc 2>/dev/null || echo 2)}  # KIVO_JOBS: parallel jobs

accept_incompatible=0
targets=()
for arg in "$@"; do
  case "$arg" in
    --accept-incompatible) accept_incompatible=1 ;;
    host|armv7) targets+=("$arg") ;;
    *) echo "usage: $0 [--accept-incompatible] [host] [armv7]" >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(host armv7)

for tool in abidw abidiff; do
  command -v "$tool" >/dev/null || { echo "$tool not found (package abigail-tools)" >&2; exit 2; }
done

soname_of() { sed -n "s/.*<abi-corpus [^>]*soname='\([^']*\)'.*/\1/p" "$1" | head -n 1; }

for target in "${targets[@]}"; do
  case "$target" in
    host)
      baseline="$root/abi/kivo_sysinfocache.abi"
      options=() ;;
    armv7)
      baseline="$root/abi/kivo_sysinfocache.armv7.abi"
      options=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/armv7-linux-gnueabihf.cmake") ;;
  esac
  dir="$root/build/abi-$target"
  echo "=== [$target] building the library"
  mkdir -p "$dir"
  log="$dir/build.log"
  if ! { cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_BUILD_TESTS=OFF \
           -DKIVO_BUILD_TOOLS=OFF -DKIVO_BUILD_BENCHMARKS=OFF "${options[@]}" &&
         cmake --build "$dir" -j "$jobs" --target kivo_sysinfocache; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "=== [$target] the build failed" >&2
    exit 1
  fi
  # The development link points at the library of the current version.
  library=$(readlink -f "$dir/libkivo_sysinfocache.so")
  [ -f "$library" ] || { echo "=== [$target] no library was built in $dir" >&2; exit 1; }

  new="$dir/kivo_sysinfocache.abi"
  # No absolute paths and no source locations: the baseline does not depend on where the tree is.
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --short-locs "$library" > "$new"

  if [ -f "$baseline" ]; then
    status=0
    abidiff --suppressions "$root/abi/kivo_sysinfocache.abignore" "$baseline" "$library" || status=$?
    if [ "$status" -eq 0 ]; then
      echo "=== [$target] the ABI is unchanged"
    elif [ $((status & 3)) -ne 0 ]; then
      echo "=== [$target] abidiff failed (status $status)" >&2
      exit 1
    elif [ $((status & 8)) -ne 0 ] && [ "$(soname_of "$baseline")" = "$(soname_of "$new")" ] &&
         [ "$accept_incompatible" -eq 0 ]; then
      echo "=== [$target] INCOMPATIBLE ABI change with the SONAME unchanged ($(soname_of "$new"))." >&2
      echo "    Bump the major version in CMakeLists.txt's project(), or see docs/platform-build.md" >&2
      echo "    about --accept-incompatible. The baseline was not changed." >&2
      exit 1
    elif [ $((status & 8)) -ne 0 ]; then
      echo "=== [$target] incompatible ABI change, SONAME $(soname_of "$baseline") -> $(soname_of "$new")"
    else
      echo "=== [$target] compatible ABI change (additions): raise the minor version"
    fi
  fi
  cp "$new" "$baseline"
  echo "=== [$target] wrote ${baseline#"$root"/}"
done
