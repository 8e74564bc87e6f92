#!/usr/bin/env bash
# Configures, builds and runs the whole test suite from a fresh clone, with warnings as errors.
# Any failure fails the run. The steps, what each does and how long it takes are the table below,
# printed by --list.
#
#   scripts/test.sh                all steps, in the table's order
#   scripts/test.sh normal arm     only the named steps
#   scripts/test.sh -j 4 normal    at most 4 parallel compile and test jobs (default: every CPU;
#                                  also KIVO_JOBS=4)
#   scripts/test.sh --list         the steps, one a line: name, time, what it does
#
# The Debian packages the chosen steps need (scripts/packages.txt) are installed first when they
# are missing: by apt-get when run as root, otherwise the apt-get line to run is printed and the
# run stops with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
readonly root
source scripts/packages.sh

# The steps in their default order: "name|purposes|time|what it does". A step runs as the function
# step_<name> below (a '-' of its name written '_'); the purposes are those of scripts/packages.txt
# that it needs; the times were measured as step_times says.
readonly step_times="the whole command on 2 cores (taskset -c 0,1 scripts/test.sh -j 2), from a \
fresh clone with the packages installed and the Debian systems cached, on 4 January 2027: 24 min 49 s in all"
readonly step_table=(
  "format|build style|4 s|every C++ file formatted as .clang-format says (scripts/check-format.sh)"
  "normal|build tests tools docs release|3 min 47 s|RelWithDebInfo build and its tests, the release checks among them: exported symbols, ABI against abi/kivo_sysinfocache.abi, the installed package, a device build"
  "unprivileged|build tests tools docs release users|3 min 44 s|the normal build and its tests as a user without privileges, with a private TMPDIR (as root: a system user, made when missing, building a copy of the tree); the tests that need root skipped with their reason"
  "tidy|build tests tools style|1 min 38 s|clang-tidy with .clang-tidy over the sources, with the normal build's compile commands (scripts/clang-tidy.sh)"
  "threadsafety|build tests tools fuzz|1 min 13 s|the whole tree built with clang, -Wthread-safety and -Werror (every field marked KIVO_GUARDED_BY touched with its lock held), then the test that shows planted locking faults refused"
  "asan|build tests tools docs|4 min 58 s|AddressSanitizer + UndefinedBehaviorSanitizer build and its tests"
  "tsan|build tests tools docs|3 min 25 s|ThreadSanitizer build and its tests"
  "arm|build tests tools arm|2 min 5 s|cross build for the ARMv7-A hard-float device (cmake/toolchains/), tools included, every test run under qemu-arm, ABI against abi/kivo_sysinfocache.armv7.abi"
  "device|build tests release|25 s|the stand-in platform SDK (tests/standin_sdk) installed into a prefix, a device build (KIVO_HOST_PLATFORM=OFF) against it and its tests: the platform conformance suite, the channel end to end, the installed package"
  "device-asan|build tests release|35 s|the device step with AddressSanitizer + UndefinedBehaviorSanitizer, the SDK's build included"
  "arm-device|build tests release arm|28 s|the device step cross-built for ARMv7-A hard-float, SDK and library, its tests run under qemu-arm"
  "packages|build tools debian|47 s|the Debian packages built for amd64 and cross-built for armhf (scripts/build-packages.sh, into build/packages/<arch>/), lintian, and their contents checked (tests/packaging/check_packages.sh)"
  "clean-install|build tools debian chroot|33 s|the amd64 packages installed into a clean Debian 12 system, the documented examples and sessions run against them, then purged and nothing left (tests/packaging/clean_system_test.sh); builds the packages first unless the packages step ran before"
  "fuzz|build tests fuzz|1 min 6 s|the libFuzzer targets of tests/fuzz built with clang and each run for a bounded time from its seed corpus (scripts/fuzz.sh)"
)

# The field `field` (1: name, 2: purposes, 3: time, 4: what it does) of every row, one a line.
step_column() {
  local row
  for row in "${step_table[@]}"; do cut -d'|' -f"$1" <<<"$row"; done
}

# The row of the step named $1, or a failure for a step that does not exist.
step_row() {
  local row
  for row in "${step_table[@]}"; do
    if [ "${row%%|*}" = "$1" ]; then echo "$row"; return 0; fi
  done
  return 1
}

list_steps() {
  local row name purposes time what
  printf '%-14s %-11s %s\n' step "time" "what it does"
  for row in "${step_table[@]}"; do
    IFS='|' read -r name purposes time what <<<"$row"
    printf '%-14s %-11s %s\n' "$name" "$time" "$what"
  done
  echo "(times of $step_times)"
}

mapfile -t all_steps < <(step_column 1)
jobs=${KIVO_JOBS:-$(nproc 2>/dev/null || echo 2)}
steps=()
while [ $# -gt 0 ]; do
  case "$1" in
    --list) list_steps; exit 0 ;;
    -j|--jobs) jobs=${2:-}; shift $(($# > 1 ? 2 : 1)) ;;
    -j*) jobs=${1#-j}; shift ;;
    --jobs=*) jobs=${1#--jobs=}; shift ;;
    *) steps+=("$1"); shift ;;
  esac
done
if ! [ "$jobs" -ge 1 ] 2>/dev/null; then
  echo "test.sh: the job count (-j or KIVO_JOBS) must be a whole number of 1 or more, not \"$jobs\"" >&2
  exit 2
fi
readonly jobs
export KIVO_JOBS=$jobs
[ ${#steps[@]} -gt 0 ] || steps=("${all_steps[@]}")

purposes=()
for step in "${steps[@]}"; do
  if ! row=$(step_row "$step"); then
    echo "unknown step: $step (steps: ${all_steps[*]})" >&2
    exit 2
  fi
  read -r -a needs <<<"$(cut -d'|' -f2 <<<"$row")"
  purposes+=("${needs[@]}")
done
kivo_ensure_packages "${purposes[@]}" || exit 1

# run_build NAME [--stage LABEL] [--tests REGEX] [CMAKE_ARGUMENT]...
# A build of the tree in build/test-NAME, configured with the CMake arguments given, and its
# tests: those whose names REGEX matches (default: all), in a stage that its "=== [NAME] LABEL"
# line names (default "test").
run_build() {
  local name=$1 stage=test tests=""
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --stage) stage=$2; shift 2 ;;
      --tests) tests=$2; shift 2 ;;
      *) break ;;
    esac
  done
  local dir="$root/build/test-$name"
  echo "=== [$name] configure"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_WERROR=ON "$@" >/dev/null
  echo "=== [$name] build"
  cmake --build "$dir" -j "$jobs"
  echo "=== [$name] $stage"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${tests:+-R "$tests"}
}

# run_device_build NAME FLAGS TOOLCHAIN [CMAKE_ARGUMENT]...
# The stand-in SDK, built with the compiler and linker flags FLAGS and installed into
# build/test-NAME-sdk; then the device build of the library against it, configured with the CMake
# arguments given. TOOLCHAIN: the toolchain file of a cross build, for both, or empty.
run_device_build() {
  local name=$1 flags=$2 toolchain=$3
  shift 3
  local sdk="$root/build/test-$name-sdk" cross=()
  [ -z "$toolchain" ] || cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  echo "=== [$name] stand-in platform SDK"
  cmake -S "$root/tests/standin_sdk" -B "$sdk/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DCMAKE_INSTALL_PREFIX="$sdk/prefix" ${cross[@]+"${cross[@]}"} >/dev/null
  cmake --build "$sdk/build" -j "$jobs" >/dev/null
  cmake --install "$sdk/build" >/dev/null
  run_build "$name" -C "$root/tests/standin_sdk/device-build.cmake" -DKIVO_HOST_PLATFORM=OFF \
    -DKIVO_BUILD_TESTS=ON -DKIVO_PLATFORM_SDK="$sdk/prefix" \
    -DKIVO_TEST_PLATFORM_ROOT_ENV=NAVKIT_RUNTIME_DIR ${cross[@]+"${cross[@]}"} "$@"
}

# The normal build and its tests as a user without privileges, with a private TMPDIR. As root: a
# system user (KIVO_TEST_USER, default kivo-unprivileged) is made unless it exists, and a copy of
# the source tree (tracked and new files) is built and tested as that user in a private folder,
# so that a checkout others may not read works too; otherwise the build runs as the caller, in
# build/test-unprivileged. Tests that need root say so and are skipped.
run_unprivileged() {
  if [ "$(id -u)" -ne 0 ]; then
    local tmp
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/kivo-unprivileged.XXXXXX")
    TMPDIR=$tmp run_build unprivileged
    rm -rf "$tmp"
    return
  fi
  local user=${KIVO_TEST_USER:-kivo-unprivileged} work
  if ! id -u "$user" >/dev/null 2>&1; then
    echo "=== [unprivileged] making the system user $user"
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
  fi
  [ "$(id -u "$user")" -ne 0 ] || { echo "unprivileged: $user is root" >&2; return 1; }
  work=$(mktemp -d /tmp/kivo-unprivileged.XXXXXX)
  mkdir "$work/source"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -c -o --exclude-standard | tar --null -T - -cf - | tar -C "$work/source" -xf -
  else
    tar --exclude=./build -cf - . | tar -C "$work/source" -xf -
  fi
  chown -R "$user:" "$work"
  echo "=== [unprivileged] as $user (uid $(id -u "$user")) in $work"
  local status=0
  # The packages are there already; the copy's own test command, run as that user, does the rest.
  # TMPDIR: /tmp, where the copy's run makes its own private folder (a deeper one would leave
  # socket paths too little of their 107 bytes).
  # KIVO_TEST_NESTED: the copy's run leaves the step's closing lines to this one.
  runuser -u "$user" -- env HOME="$work" TMPDIR=/tmp KIVO_SKIP_PACKAGES=1 KIVO_TEST_NESTED=1 \
    "$work/source/scripts/test.sh" -j "$jobs" unprivileged || status=$?
  rm -rf "$work"
  return $status
}

readonly arm_toolchain="$root/cmake/toolchains/armv7-linux-gnueabihf.cmake"

# The steps of the table. Each gets the names of the steps that ran before it in this run.
step_format() { echo "=== [format]"; scripts/check-format.sh; }
step_normal() { run_build normal -DCMAKE_EXPORT_COMPILE_COMMANDS=ON; }
step_unprivileged() { run_unprivileged; }
step_tidy() { echo "=== [tidy]"; scripts/clang-tidy.sh "$root/build/test-normal"; }
step_threadsafety() {
  run_build threadsafety --stage "planted faults" --tests '^thread_safety_planted_faults$' \
    -DCMAKE_CXX_COMPILER=clang++
}
step_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_build asan -DKIVO_SANITIZE_ADDRESS=ON
}
step_tsan() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_build tsan -DKIVO_SANITIZE_THREAD=ON
}
step_arm() {
  # The tools too: the JSON library they need is header-only (cmake/KivoJson.cmake).
  run_build arm -DCMAKE_TOOLCHAIN_FILE="$arm_toolchain" -DKIVO_BUILD_TOOLS=ON
}
step_device() { run_device_build device "" ""; }
step_device_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_device_build device-asan "-fsanitize=address,undefined -fno-omit-frame-pointer" "" \
    -DKIVO_SANITIZE_ADDRESS=ON
}
step_arm_device() { run_device_build arm-device "" "$arm_toolchain"; }
step_packages() {
  local arch
  for arch in amd64 armhf; do
    scripts/build-packages.sh --arch "$arch" --out "$root/build/packages/$arch"
    echo "=== [packages $arch] contents"
    tests/packaging/check_packages.sh "$root/build/packages/$arch" "$arch"
  done
}
step_clean_install() {
  # The packages step of this run has built them already.
  printf '%s\n' "$@" | grep -qx packages ||
    scripts/build-packages.sh --arch amd64 --out "$root/build/packages/amd64"
  tests/packaging/clean_system_test.sh "$root/build/packages/amd64"
}
step_fuzz() { scripts/fuzz.sh; }

ran=()
for step in "${steps[@]}"; do
  start=$SECONDS
  "step_${step//-/_}" ${ran[@]+"${ran[@]}"}
  ran+=("$step")
  [ "${KIVO_TEST_NESTED:-0}" = 1 ] || echo "=== [$step] done in $((SECONDS - start)) s"
done
[ "${KIVO_TEST_NESTED:-0}" = 1 ] || echo "=== all test steps passed: ${steps[*]}"
