#!/usr/bin/env bash
# Builds the Debian packages of the tree (debian/) with dpkg-buildpackage, natively or cross-built
# for another Debian architecture, in a copy of the tree so that the clone and its build/ stay as
# they are; then checks them with lintian. The .deb files, the .changes and .buildinfo files, the
# build log and lintian's report land in the output folder.
#
#   scripts/build-packages.sh                      native, into build/packages/<arch>/
#   scripts/build-packages.sh --arch armhf         cross-built for the device (-Pcross,nocheck)
#   scripts/build-packages.sh --out DIR            another output folder
#   scripts/build-packages.sh --with-tests         run the test suite in dh_auto_test too (native)
#
# Without --with-tests the build uses the nocheck option and profile: the test command runs the
# suite on the same sources in its normal step. A cross build runs in a minimal Debian 12 build
# system of its own (scripts/debian-system.sh: made once with mmdebstrap, cached outside the clone,
# entered with chroot, so it needs root) with the target architecture added to dpkg and the
# target's C and C++ libraries installed (multiarch), which dpkg-shlibdeps reads to write the
# packages' dependencies. On the build machine itself those libraries would be found before the
# cross toolchain's own by the programs that the ARM build runs under qemu-arm, and the two C
# libraries' versions do not mix. A missing build dependency stops the build with
# dpkg-checkbuilddeps's line naming it. lintian --pedantic -I -E must report no error and no
# warning; its report is printed either way, and a failure names the tags. KIVO_JOBS sets the
# parallel jobs (default: every CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/progress.sh
arch=$(dpkg-architecture -qDEB_BUILD_ARCH)
out=""
tests=0
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=${2:?--arch needs a Debian architecture}; shift 2 ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --out=*) out=${1#--out=}; shift ;;
    --with-tests) tests=1; shift ;;
    *) echo "usage: $0 [--arch ARCH] [--out DIR] [--with-tests]" >&2; exit 2 ;;
  esac
done
jobs=${KIVO_JOBS:-$(nproc 2>/dev/null || echo 2)}
build_arch=$(dpkg-architecture -qDEB_BUILD_ARCH)
out=${out:-$root/build/packages/$arch}
mkdir -p "$out"
out=$(cd "$out" && pwd)

source=$(dpkg-parsechangelog -l debian/changelog -S Source)
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
# The packages carry the version of the CMake project: a changelog entry is due with every release.
cmake_version=$(sed -nE 's/^project\(kivo_sysinfocache VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
if [ "$version" != "$cmake_version" ]; then
  echo "build-packages: debian/changelog is at $version, CMakeLists.txt at $cmake_version:" \
    "add a changelog entry (dch -v $cmake_version)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/$source-$version"
mkdir "$tree"
# The files of the clone, committed or not (the ignored ones, build/ among them, stay out).
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' f; do
    if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi  # not a deleted one
  done < <(git ls-files -z --cached --others --exclude-standard) |
    tar --null -T - -cf - | tar -C "$tree" -xf -
else
  tar -C "$root" --exclude=./build --exclude='./obj-*' -cf - . | tar -C "$tree" -xf -
fi

profiles=()
options="parallel=$jobs"
if [ "$arch" != "$build_arch" ]; then
  profiles=(cross nocheck)
  options+=" nocheck"
elif [ "$tests" = 0 ]; then
  profiles=(nocheck)
  options+=" nocheck"
fi
profile_list=$(IFS=,; echo "${profiles[*]}")
arch_args=()
[ "$arch" = "$build_arch" ] || arch_args=(-a "$arch")
profile_args=()
[ -z "$profile_list" ] || profile_args=(-P"$profile_list")

# Where the build runs: here, or for a cross build in the build system, entered by "in".
in=()
built="$work"
if [ "$arch" != "$build_arch" ]; then
  source scripts/debian-system.sh
  # The build dependencies of debian/control with the cross and nocheck profiles, the cross
  # toolchain and the target's libraries; a new build dependency goes here too (the build
  # system's dpkg-checkbuilddeps names it).
  system=$(kivo_debian_system "build-$arch" \
    "build-essential,debhelper,dh-python,python3,cmake,nlohmann-json3-dev,crossbuild-essential-$arch,libstdc++6:$arch" \
    "$build_arch,$arch") || { echo "build-packages: no build system for $arch (above)" >&2; exit 1; }
  sys="$work/system"
  mkdir "$sys"
  tar -C "$sys" -xf "$system" || {
    echo "build-packages: cannot unpack $system (KIVO_REFRESH_SYSTEM=1 remakes it)" >&2
    exit 1
  }
  trap 'rm -rf --one-file-system "$work"' EXIT
  mkdir "$sys/build"
  mv "$tree" "$sys/build/"
  tree="$sys/build/$source-$version"
  built="$sys/build"
  in=(kivo_enter_system "$sys" env -C "/build/$source-$version")
else
  in=(env -C "$tree")
fi

# The build system must be enterable before anything is asked of it: a failure there is not a
# missing build dependency.
if [ "$arch" != "$build_arch" ]; then
  kivo_check_enter_system "$sys" || exit 1
fi
echo "=== [packages $arch] build dependencies"
if ! "${in[@]}" dpkg-checkbuilddeps ${arch_args[@]+"${arch_args[@]}"} \
        ${profile_args[@]+"${profile_args[@]}"}; then
  echo "build-packages: build dependencies missing for $arch (above); scripts/packages.sh debian" \
    "installs them" >&2
  exit 1
fi

echo "=== [packages $arch] dpkg-buildpackage -us -uc -b ${arch_args[*]-} ${profile_args[*]-} (log: $out/build.log)"
log="$out/build.log"
if ! kivo_with_progress "[packages $arch] dpkg-buildpackage" "$log" "${in[@]}" \
        DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -us -uc -b \
        ${arch_args[@]+"${arch_args[@]}"} ${profile_args[@]+"${profile_args[@]}"}; then
  tail -n 40 "$log" >&2
  echo "build-packages: dpkg-buildpackage failed for $arch (whole log: $log)" >&2
  exit 1
fi

changes="$built/${source}_${version}_$arch.changes"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
# The files the .changes names: the packages and the build information.
files=$(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* //p' "$changes")
[ -n "$files" ] || { echo "build-packages: $changes names no files" >&2; exit 1; }
for f in $files; do cp "$built/$f" "$out/"; done
cp "$changes" "$out/"

echo "=== [packages $arch] lintian --pedantic -I -E"
report="$out/lintian.txt"
# Tags are "X: package: tag ...", X being E (error), W (warning), I (info), P (pedantic),
# X (experimental) or O (overridden).
# Its temporary files (mldbm-elf-*) go into the work folder, which goes at the end.
mkdir "$work/tmp"
TMPDIR="$work/tmp" lintian --pedantic -I -E --tag-display-limit 0 "$out/$(basename "$changes")" \
  >"$report" 2>&1 || true
grep -E '^[EWIPXO]: ' "$report" || echo "(no tags)"
failed=$(sed -nE 's/^[EW]: [^:]*: ([^ ]+).*/\1/p' "$report" | sort -u | tr '\n' ' ')
if [ -n "$failed" ]; then
  echo "build-packages: lintian reports errors or warnings for $arch: $failed" >&2
  exit 1
fi
if grep -qvE '^([EWIPXO]: |N: |running with root privileges is not recommended!$)' "$report"; then
  cat "$report" >&2
  echo "build-packages: lintian did not run through for $arch (above)" >&2
  exit 1
fi
echo "=== [packages $arch] $(cd "$out" && ls -- *.deb | tr '\n' ' ')in $out"
