#!/usr/bin/env bash
# Configures, builds and runs the whole test suite from a fresh clone, with warnings as errors.
# Any failure fails the run. Steps, in this order by default:
#
#   format   every C++ file formatted as .clang-format says (scripts/check-format.sh)
#   normal   RelWithDebInfo build and its tests, among them the release checks: exported symbols,
#            ABI against abi/kivo_sysinfocache.abi, the installed package, a device build
#   tidy     clang-tidy with .clang-tidy over the sources, using the normal build's compile commands
#   threadsafety
#            the whole tree built with clang, -Wthread-safety and -Werror: every access to a field
#            marked KIVO_GUARDED_BY holds its lock (src/sync/kivo_sync/); then the test that shows planted
#            locking faults refused
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer build and its tests
#   tsan     ThreadSanitizer build and its tests
#   arm      cross build for the ARMv7-A hard-float device (cmake/toolchains/), every test run under
#            qemu-arm, ABI against abi/kivo_sysinfocache.armv7.abi
#   fuzz     the libFuzzer targets of tests/fuzz, built with clang, each run for a bounded time
#            from its seed corpus (scripts/fuzz.sh)
#
#   scripts/test.sh            all steps
#   scripts/test.sh normal arm only the named steps
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(format normal tidy threadsafety asan tsan arm fuzz)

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

for step in "${steps[@]}"; do
  start=$SECONDS
  case "$step" in
    format) echo "=== [format]"; scripts/check-format.sh ;;
    normal) run_build normal -DCMAKE_EXPORT_COMPILE_COMMANDS=ON ;;
    tidy) echo "=== [tidy]"; scripts/clang-tidy.sh "$root/build/test-normal" ;;
    threadsafety)
      dir="$root/build/test-threadsafety"
      echo "=== [threadsafety] configure"
      cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_WERROR=ON \
        -DCMAKE_CXX_COMPILER=clang++ >/dev/null
      echo "=== [threadsafety] build"
      cmake --build "$dir" -j "$jobs"
      echo "=== [threadsafety] planted faults"
      ctest --test-dir "$dir" --output-on-failure -R '^thread_safety_planted_faults$' ;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_build asan -DKIVO_SANITIZE_ADDRESS=ON ;;
    tsan)
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_build tsan -DKIVO_SANITIZE_THREAD=ON ;;
    arm)
      # The tools need nlohmann-json for the target, which the cross tree does not have.
      run_build arm -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/armv7-linux-gnueabihf.cmake" \
        -DKIVO_BUILD_TOOLS=OFF ;;
    fuzz) scripts/fuzz.sh ;;
    *) echo "unknown step: $step" >&2; exit 2 ;;
  esac
  echo "=== [$step] done in $((SECONDS - start)) s"
done
echo "=== all test steps passed: ${steps[*]}"
