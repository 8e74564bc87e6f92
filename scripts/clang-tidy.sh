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
# What is left of run-clang-tidy's output is what a reader needs: its line per file (the
# command it ran) and clang-tidy's count of the compiler warnings it did not show ("12345 warnings
# generated.", those of the system's headers among them) say nothing and are left out; findings
# and errors pass, each naming its file, and so does the status. The last line counts the files.
echo "clang-tidy.sh: $(basename "$run_clang_tidy") over the .cc files of src host_platform" \
  "conformance tests tools bench, $jobs at a time"
"$run_clang_tidy" -p "$dir" -j "$jobs" -quiet \
  "$root/(src|host_platform|conformance|tests|tools|bench)/.*\.cc$" 2>&1 |
  awk '{ line = $0; gsub(/\033\[[0-9;]*m/, "", line) }  # matched without colours
       line ~ /^clang-tidy(-[0-9]+)? .* -quiet [^ ]+$/ { files++; next }
       line ~ /^[0-9]+ warnings? generated\.$/ { next }
       { print; fflush() }
       END { print "clang-tidy.sh: " files + 0 " files checked" }'
