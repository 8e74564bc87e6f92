#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the project's own C++ files, with the compile
# commands of a build, in parallel. Any finding fails.
#
#   scripts/clang-tidy.sh [BUILD_DIR]   default build/test-normal, configured here if it is not
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=${1:-$root/build/test-normal}
jobs=${KIVO_JOBS:-$(nproc 2>/dev/null || echo 2)}  # KIVO_JOBS: parallel jobs
run_clang_tidy=${RUN_CLANG_TIDY:-run-clang-tidy}
command -v "$run_clang_tidy" >/dev/null || { echo "clang-tidy.sh: $run_clang_tidy not found (package clang-tidy)" >&2; exit 2; }

if [ ! -f "$dir/compile_commands.json" ]; then
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_WERROR=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
# The project's sources only (not GoogleTest's or other build-tree files); headers are checked
# through them (HeaderFilterRegex).
# clang-tidy counts the compiler warnings it did not show ("12345 warnings generated.", those of
# the system's headers among them): a line per file that says nothing, left out. Findings and
# errors pass, and so does the status.
echo "clang-tidy.sh: $(basename "$run_clang_tidy") over the .cc files of src host_platform" \
  "conformance tests tools bench, $jobs at a time"
"$run_clang_tidy" -p "$dir" -j "$jobs" -quiet \
  "$root/(src|host_platform|conformance|tests|tools|bench)/.*\.cc$" 2>&1 |
  sed -E '/^[0-9]+ warnings? generated\.$/d'

