#!/usr/bin/env bash
# Configures, builds and runs the whole test suite from a fresh clone, with warnings as errors.
# Any failure fails the run. Steps, in this order by default:
#
#   format   every C++ file formatted as .clang-format says (scripts/check-format.sh)
#   normal   RelWithDebInfo build and its tests, among them the release checks: exported symbols,
#            ABI against abi/kivo_sysinfocache.abi, the installed package, a device build
#   unprivileged
#            the normal build and its tests as a user without privileges (as root: a system user,
#            made when missing, building a copy of the tree), with a private TMPDIR; the tests
#            that need root are skipped with their reason
#   tidy     clang-tidy with .clang-tidy over the sources, using the normal build's compile commands
#   threadsafety
#            the whole tree built with clang, -Wthread-safety and -Werror: every access to a field
#            marked KIVO_GUARDED_BY holds its lock (src/util/kivo_sync/); then the test that shows
#            planted locking faults refused
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer build and its tests
#   tsan     ThreadSanitizer build and its tests
#   arm      cross build for the ARMv7-A hard-float device (cmake/toolchains/), every test run under
#            qemu-arm, ABI against abi/kivo_sysinfocache.armv7.abi
#   device   the stand-in platform SDK of tests/standin_sdk (navkit) built and installed into a
#            prefix, then a device build (KIVO_HOST_PLATFORM=OFF) against it and its tests: the
#            platform conformance suite, the channel end to end, the installed package
#   device-asan  the same with AddressSanitizer + UndefinedBehaviorSanitizer
#   arm-device   the stand-in SDK and the device build cross-built for ARMv7-A hard-float, their
#            tests (the conformance suite, the channel end to end, the installed package) run
#            under qemu-arm
#   packages the Debian packages of debian/ built with dpkg-buildpackage (scripts/build-packages.sh,
#            in a copy of the tree, into build/packages/<arch>/), natively for amd64 and cross-built
#            for armhf (in a Debian 12 build system of its own, made with mmdebstrap and cached
#            outside the clone), each checked with lintian (no error, no warning) and for its contents
#            (tests/packaging/check_packages.sh: files, relations, symbols, ldconfig trigger, ELF
#            class and machine, SONAME, no run path, version nodes, hardening, debug symbols, the
#            Python package's modules and relations)
#   clean-install
#            the amd64 and all packages installed with apt into a clean minimal Debian 12 system
#            (mmdebstrap, cached outside the clone), the README's example built against them with
#            pkg-config and with CMake, the installed Python module imported and the README's
#            Python example run, docs/tools.md's session played, examples/hal-test built and
#            run, the deployment kit applied twice and its two sides run as their users, the
#            packages purged and nothing of them left (tests/packaging/clean_system_test.sh);
#            builds the packages first unless the packages step just did
#   fuzz     the libFuzzer targets of tests/fuzz, built with clang, each run for a bounded time
#            from its seed corpus (scripts/fuzz.sh)
#
#   scripts/test.sh                all steps
#   scripts/test.sh normal arm     only the named steps
#   scripts/test.sh -j 4 normal    at most 4 parallel compile and test jobs (default: every CPU;
#                                  also KIVO_JOBS=4)
#
# The Debian packages the chosen steps need (scripts/packages.txt) are installed first when they
# are missing: by apt-get when run as root, otherwise the apt-get line to run is printed and the
# run stops with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/packages.sh

# The steps in their default order, each with the package purposes (scripts/packages.txt) it
# needs. A step runs as the function step_<name> below, a '-' of its name written '_'.
step_table=(
  "format        build style"
  "normal        build tests tools docs release"
  "unprivileged  build tests tools docs release users"  # users: useradd, runuser
  "tidy          build tests tools style"
  "threadsafety  build tests tools fuzz"  # fuzz: clang
  "asan          build tests tools docs"  # docs: man and lexgrog read the pages
  "tsan          build tests tools docs"
  "arm           build tests tools arm"
  "device        build tests release"
  "device-asan   build tests release"
  "arm-device    build tests release arm"
  "packages      build tools debian"
  "clean-install build tools debian chroot"
  "fuzz          build tests fuzz"
)
all_steps=()
for row in "${step_table[@]}"; do all_steps+=("${row%% *}"); done

# The package purposes of step $1, or a failure for a step that does not exist.
step_purposes() {
  local row name purposes
  for row in "${step_table[@]}"; do
    read -r name purposes <<<"$row"
    if [ "$name" = "$1" ]; then echo "$purposes"; return 0; fi
  done
  return 1
}

jobs=${KIVO_JOBS:-$(nproc 2>/dev/null || echo 2)}
steps=()
while [ $# -gt 0 ]; do
  case "$1" in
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
export KIVO_JOBS=$jobs
[ ${#steps[@]} -gt 0 ] || steps=("${all_steps[@]}")

purposes=()
for step in "${steps[@]}"; do
  if ! needs=$(step_purposes "$step"); then
    echo "unknown step: $step (steps: ${all_steps[*]})" >&2
    exit 2
  fi
  read -r -a needs <<<"$needs"
  purposes+=("${needs[@]}")
done
kivo_ensure_packages "${purposes[@]}" || exit 1

# A build of the tree in build/test-<name>, configured with the given extra arguments, and its
# tests. test_label, test_regex (optional, the caller's locals): the name of the test stage in its
# "=== [<name>] ..." line (default "test") and a regular expression that picks the tests to run
# (default: all).
run_build() {
  local name=$1; shift
  local dir="$root/build/test-$name"
  echo "=== [$name] configure"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_WERROR=ON "$@" >/dev/null
  echo "=== [$name] build"
  cmake --build "$dir" -j "$jobs"
  echo "=== [$name] ${test_label:-test}"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${test_regex:+-R "$test_regex"}
}

# The stand-in SDK, built with the given extra flags and installed into build/test-<name>-sdk; then
# the device build of the library against it.
# sdk_args (optional, set by the caller): further configure arguments of the SDK, e.g. a toolchain
# file, which the library's build then gets too.
run_device_build() {
  local name=$1 flags=$2; shift 2
  local sdk="$root/build/test-$name-sdk"
  echo "=== [$name] stand-in platform SDK"
  cmake -S "$root/tests/standin_sdk" -B "$sdk/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DCMAKE_INSTALL_PREFIX="$sdk/prefix" ${sdk_args[@]+"${sdk_args[@]}"} >/dev/null
  cmake --build "$sdk/build" -j "$jobs" >/dev/null
  cmake --install "$sdk/build" >/dev/null
  run_build "$name" -C "$root/tests/standin_sdk/device-build.cmake" -DKIVO_HOST_PLATFORM=OFF \
    -DKIVO_BUILD_TESTS=ON -DKIVO_PLATFORM_SDK="$sdk/prefix" \
    -DKIVO_TEST_PLATFORM_ROOT_ENV=NAVKIT_RUNTIME_DIR ${sdk_args[@]+"${sdk_args[@]}"} "$@"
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

# The steps, as the table above names them.
step_format() { echo "=== [format]"; scripts/check-format.sh; }
step_normal() { run_build normal -DCMAKE_EXPORT_COMPILE_COMMANDS=ON; }
step_unprivileged() { run_unprivileged; }
step_tidy() { echo "=== [tidy]"; scripts/clang-tidy.sh "$root/build/test-normal"; }
step_threadsafety() {
  local test_label="planted faults" test_regex='^thread_safety_planted_faults$'
  run_build threadsafety -DCMAKE_CXX_COMPILER=clang++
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
  run_build arm -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/armv7-linux-gnueabihf.cmake" \
    -DKIVO_BUILD_TOOLS=ON
}
step_device() { run_device_build device ""; }
step_arm_device() {
  sdk_args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/armv7-linux-gnueabihf.cmake")
  run_device_build arm-device ""
  sdk_args=()
}
step_device_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_device_build device-asan "-fsanitize=address,undefined -fno-omit-frame-pointer" \
    -DKIVO_SANITIZE_ADDRESS=ON
}
step_packages() {
  local arch
  for arch in amd64 armhf; do
    scripts/build-packages.sh --arch "$arch" --out "$root/build/packages/$arch"
    echo "=== [packages $arch] contents"
    tests/packaging/check_packages.sh "$root/build/packages/$arch" "$arch"
  done
  packages_built=1
}
step_clean_install() {
  [ "${packages_built:-0}" = 1 ] ||
    scripts/build-packages.sh --arch amd64 --out "$root/build/packages/amd64"
  tests/packaging/clean_system_test.sh "$root/build/packages/amd64"
}
step_fuzz() { scripts/fuzz.sh; }

for step in "${steps[@]}"; do
  start=$SECONDS
  "step_${step//-/_}"
  [ "${KIVO_TEST_NESTED:-0}" = 1 ] || echo "=== [$step] done in $((SECONDS - start)) s"
done
[ "${KIVO_TEST_NESTED:-0}" = 1 ] || echo "=== all test steps passed: ${steps[*]}"
