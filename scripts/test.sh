#!/usr/bin/env bash
# Configures, builds and runs the whole test suite from a fresh clone: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build and a ThreadSanitizer build, all with
# warnings as errors. Any failure fails the run.
#
#   scripts/test.sh            all builds
#   scripts/test.sh normal     only the named builds (normal, asan, tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(normal asan tsan)

run_build() {
  local name=$1; shift
  local dir="$root/build/test-$name"
  echo "=== [$name] configure"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_WERROR=ON "$@" >/dev/null
  echo "=== [$name] build"
  cmake --build "$dir" -j "$jobs"
  echo "=== [$name] test"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

for build in "${builds[@]}"; do
  case "$build" in
    normal) run_build normal ;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_build asan -DKIVO_SANITIZE_ADDRESS=ON ;;
    tsan)
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_build tsan -DKIVO_SANITIZE_THREAD=ON ;;
    *) echo "unknown build: $build" >&2; exit 2 ;;
  esac
done
echo "=== all test builds passed: ${builds[*]}"
