#!/usr/bin/env bash
# Checks the Debian packages that scripts/build-packages.sh made for one architecture: which
# packages there are, what each holds and lacks, their relations, the library's control files
# (symbols, shlibs, the ldconfig trigger), the Python package's files and byte-compiling scripts,
# and every ELF file in them: class and machine of the architecture, SONAME, no run path, the
# version nodes on every export of the library (those of abi/kivo_sysinfocache.map, each export at
# the node that abi/kivo_sysinfocache.exports gives it, else at KIVO_SYSINFOCACHE_1) and in what
# the programs need, the hardening of
# dpkg-buildflags (PIE, stack protector, fortify, RELRO, bind-now), and a debug file for each in
# the -dbgsym packages. The Architecture: all package is checked in each architecture's folder.
#
#   tests/packaging/check_packages.sh DIR ARCH      e.g. build/packages/armhf armhf
set -euo pipefail
set -f  # the lists of patterns below are split into words, never globbed
[ $# -eq 2 ] || { echo "usage: $0 DIR ARCH" >&2; exit 2; }
dir=$1 arch=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
major=${version%%.*}
project_version=$(sed -nE 's/^project\(kivo_sysinfocache VERSION ([0-9.]+) .*/\1/p' "$src/CMakeLists.txt")
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
case "$arch" in
  amd64) class=ELF64 machine="Advanced Micro Devices X86-64" flags="" ;;
  armhf) class=ELF32 machine=ARM flags="hard-float ABI" ;;
  *) echo "check_packages: no ELF expectations for $arch" >&2; exit 2 ;;
esac
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-check-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL [$arch]: $*" >&2; failures=$((failures + 1)); }
[ "$version" = "$project_version" ] ||
  fail "debian/changelog's version $version is not the project's $project_version (CMakeLists.txt)"

# The library's version nodes (abi/kivo_sysinfocache.map), each named after the version that
# added it (KIVO_SYSINFOCACHE_1: 1.0.0, KIVO_SYSINFOCACHE_1.2: 1.2.0), and the exports that
# abi/kivo_sysinfocache.exports gives a node of their own ("NAME @@NODE", as "NAME@@NODE").
nodes=$(sed -nE 's/^(KIVO_SYSINFOCACHE_[0-9.]+) \{.*/\1/p' "$src/abi/kivo_sysinfocache.map")
node_version() {
  local release=${1#KIVO_SYSINFOCACHE_}
  [[ $release == *.* ]] || release=$release.0
  echo "$release.0"
}
node_exports=$(sed -nE 's/^(.+) @@([A-Za-z0-9_.]+)$/\1@@\2/p' "$src/abi/kivo_sysinfocache.exports")

lib=libkivo-sysinfocache$major dev=libkivo-sysinfocache-dev tools=kivo-sysinfocache-tools
py=python3-kivo-sysinfocache
libdir="/usr/lib/$multiarch"
q() { printf '%s' "$1" | sed 's/[.[\*^$+?(){}|]/\\&/g'; }  # a path as a regular expression
L=$(q "$libdir")
declare -A has lacks
has[$lib]="^$L/libkivo_sysinfocache\.so\.$major\$ ^$L/libkivo_sysinfocache\.so\.$(q "$version")\$
  ^$L/libkivo_host_platform\.so\.$major\$ ^$L/libkivo_host_platform\.so\.$(q "$version")\$
  ^/usr/share/doc/$lib/copyright\$ ^/usr/share/doc/$lib/changelog\.gz\$"
lacks[$lib]='\.h$ \.so$ \.pc$ \.cmake$ ^/usr/bin/ ^/usr/lib/[^/]*\.so'
has[$dev]="^/usr/include/kivo_sysinfocache/kivo_sysinfocache\.h\$
  ^/usr/include/kivo_sysinfocache/version\.h\$ ^/usr/include/kivo_host/host_platform\.h\$
  ^/usr/include/kivo_host/fault_injection\.h\$ ^/usr/include/kivo_host/sender_access\.h\$
  ^$L/libkivo_sysinfocache\.so\$ ^$L/libkivo_host_platform\.so\$
  ^$L/cmake/kivo_sysinfocache/kivo_sysinfocacheConfig\.cmake\$
  ^$L/cmake/kivo_sysinfocache/kivo_sysinfocacheConfigVersion\.cmake\$
  ^$L/pkgconfig/kivo_sysinfocache\.pc\$ ^$L/pkgconfig/kivo_host_platform\.pc\$
  ^/usr/include/kivo_sysinfocache/testing/hal_simulator\.h\$
  ^$L/cmake/kivo_sysinfocache/kivo_sysinfocacheHalTest\.cmake\$
  ^$L/cmake/kivo_sysinfocache/kivo_sysinfocache_hal_test\.sh\$
  ^/usr/share/doc/$dev/copyright\$ ^/usr/share/doc/$dev/README\.md\$"
# The documentation: every page of docs/ and every file of examples/, uncompressed.
for file in $(cd "$src" && find docs examples -type f | sort); do
  has[$dev]+=" ^$(q "/usr/share/doc/$dev/$file")\$"
done
lacks[$dev]='\.so\.[0-9] ^/usr/bin/ ipc_listener\.h$ /platform/ /test_hooks\.h$ ^/usr/lib/pkgconfig
  ^/usr/share/pkgconfig'
has[$tools]="^/usr/bin/sysinfo-monitor\$ ^/usr/bin/sysinfo-hal-sim\$
  ^/usr/bin/kivo-platform-conformance\$
  ^/usr/share/man/man1/sysinfo-monitor\.1\.gz\$ ^/usr/share/man/man1/sysinfo-hal-sim\.1\.gz\$
  ^/usr/share/man/man1/kivo-platform-conformance\.1\.gz\$
  ^/usr/share/bash-completion/completions/sysinfo-monitor\$
  ^/usr/share/bash-completion/completions/sysinfo-hal-sim\$
  ^/usr/share/bash-completion/completions/kivo-platform-conformance\$
  ^/usr/share/doc/$tools/copyright\$"
lacks[$tools]='^/usr/lib/ ^/usr/include/ /man/.*\.[0-9]$'
# Every module of python/kivo_sysinfocache/, in Debian's folder for every Python 3 version.
pydir=/usr/lib/python3/dist-packages/kivo_sysinfocache
has[$py]="^/usr/share/doc/$py/copyright\$ ^/usr/share/doc/$py/changelog\.gz\$"
modules=$(cd "$src/python/kivo_sysinfocache" && find . -name '*.py' -printf '%P\n' | sort)
[ -n "$modules" ] || fail "no Python modules in $src/python/kivo_sysinfocache"
for module in $modules; do has[$py]+=" ^$(q "$pydir/$module")\$"; done
# No byte code (py3compile makes it on the system), no version-specific folder, nothing else.
lacks[$py]='\.pyc$ __pycache__ ^/usr/lib/python3\.[0-9] ^/usr/bin/ ^/usr/include/ \.so ^/usr/lib/[^p]'
has[$lib-dbgsym]='^/usr/lib/debug/\.build-id/[0-9a-f]{2}/[0-9a-f]+\.debug$'
lacks[$lib-dbgsym]='^/usr/bin/ ^/usr/include/'
has[$tools-dbgsym]=${has[$lib-dbgsym]}
lacks[$tools-dbgsym]=${lacks[$lib-dbgsym]}

# --- Which packages, and what each holds --------------------------------------------------------
expected="$dev $lib $lib-dbgsym $tools $tools-dbgsym $py"
built=$(find "$dir" -maxdepth 1 \( -name "*_$arch.deb" -o -name '*_all.deb' \) \
          -exec dpkg-deb -f {} Package \; | sort | tr '\n' ' ')
[ "$built" = "$(tr ' ' '\n' <<<"$expected" | sort | tr '\n' ' ')" ] ||
  fail "packages built: ${built:-none}; expected: $expected"
declare -A deb_of
for pkg in $expected; do
  pkg_arch=$arch
  [ "$pkg" != "$py" ] || pkg_arch=all
  deb="$dir/${pkg}_${version}_$pkg_arch.deb"
  [ -f "$deb" ] || { fail "no $deb"; continue; }
  deb_of[$pkg]=$deb
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$pkg_arch" ] || fail "$pkg is not for $pkg_arch"
  dpkg-deb -c "$deb" | sed -E 's/^([^ ]+ +){5}\.//; s/ -> .*$//; s|/$||' | grep -v '^$' \
    >"$work/$pkg.list"
  while read -r path; do
    [[ "$path" == /usr || "$path" == /usr/* ]] || fail "$pkg installs $path outside /usr"
    for pattern in ${lacks[$pkg]}; do
      ! grep -qE -- "$pattern" <<<"$path" || fail "$pkg holds $path, which it must not"
    done
  done <"$work/$pkg.list"
  for pattern in ${has[$pkg]}; do
    grep -qE -- "$pattern" "$work/$pkg.list" || fail "$pkg lacks a file matching $pattern"
  done
  dpkg-deb -x "$deb" "$work/tree-$pkg"
  dpkg-deb -e "$deb" "$work/control-$pkg"
done

# No file in two packages (a folder may be in several): dpkg would refuse to install the second.
for pkg in $expected; do
  [ -f "$work/$pkg.list" ] || continue
  while read -r path; do
    [ -d "$work/tree-$pkg$path" ] && [ ! -L "$work/tree-$pkg$path" ] || echo "$path"
  done <"$work/$pkg.list"
done | sort | uniq -d >"$work/shared-files"
[ ! -s "$work/shared-files" ] || fail "files in more than one package: $(tr '\n' ' ' <"$work/shared-files")"

# --- Relations and control files ----------------------------------------------------------------
field() { dpkg-deb -f "${deb_of[$1]}" "$2" 2>/dev/null || true; }
if [ -n "${deb_of[$lib]:-}" ]; then
  [ "$(field "$lib" Multi-Arch)" = same ] || fail "$lib is not Multi-Arch: same"
  [ "$(field "$dev" Multi-Arch)" = same ] || fail "$dev is not Multi-Arch: same"
  grep -qF "$lib (= $version)" <<<"$(field "$dev" Depends)" ||
    fail "$dev does not depend on $lib (= $version): $(field "$dev" Depends)"
  grep -q "$lib (>= " <<<"$(field "$tools" Depends)" ||
    fail "$tools does not depend on $lib with a minimum version: $(field "$tools" Depends)"
  grep -q "libc6 (>= " <<<"$(field "$lib" Depends)" || fail "$lib does not depend on libc6"
  c="$work/control-$lib"
  grep -qx 'activate-noawait ldconfig' "$c/triggers" 2>/dev/null ||
    fail "$lib has no ldconfig trigger"
  # The shlibs file's minimum is the version of the newest export: a binary linked with the
  # library by a tool that reads shlibs alone must not get a library without what it uses.
  newest=$(sed -nE 's/^ .* ([0-9][^ ]*)$/\1/p' "$c/symbols" 2>/dev/null | sort -V | tail -n 1)
  for so in libkivo_sysinfocache libkivo_host_platform; do
    grep -qx "$so $major $lib (>= $newest)" "$c/shlibs" 2>/dev/null ||
      fail "$lib's shlibs does not name $so with $lib (>= $newest): $(cat "$c/shlibs" 2>/dev/null)"
  done
  grep -qx "libkivo_sysinfocache.so.$major $lib #MINVER#" "$c/symbols" 2>/dev/null ||
    fail "$lib has no symbols file for libkivo_sysinfocache.so.$major"
  grep -q '^ .*@KIVO_SYSINFOCACHE_1 ' "$c/symbols" 2>/dev/null ||
    fail "$lib's symbols file names no symbol of KIVO_SYSINFOCACHE_1"
  # Each node with the version it is named after, and each export of a node of its own with that
  # node and version.
  for node in $nodes; do
    grep -qxF " $node@$node $(node_version "$node")" "$c/symbols" 2>/dev/null ||
      fail "$lib's symbols file lacks the node $node at $(node_version "$node")"
  done
  demangled=$(c++filt <"$c/symbols" 2>/dev/null)  # the C++ names as the exports file writes them
  while IFS= read -r export; do
    name=${export%@@*} node=${export##*@@}
    grep -qxF " $name@$node $(node_version "$node")" <<<"$demangled" ||
      fail "$lib's symbols file lacks $name@$node at $(node_version "$node")"
  done <<<"$node_exports"
  # The Python package: for every Python 3 (Architecture: all), on python3 and on a library with
  # the C interface in the version the package asks for when it loads it (MINIMUM_VERSION).
  minimum=$(sed -nE 's/^MINIMUM_VERSION = ([0-9]+)$/\1/p' "$src/python/kivo_sysinfocache/_native.py")
  minimum="$((minimum / 10000)).$((minimum / 100 % 100)).$((minimum % 100))"
  depends=$(field "$py" Depends)
  grep -qF "$lib (>= $minimum)" <<<"$depends" ||
    fail "$py does not depend on $lib (>= $minimum) (MINIMUM_VERSION): $depends"
  grep -qE '(^|, )python3(:any)?( \(|,|$)' <<<"$depends" || fail "$py does not depend on python3: $depends"
  [ "$(field "$py" Section)" = python ] || fail "$py is not in the section python"
  case "$(field "$py" Multi-Arch)" in
    "" | no) ;;  # its dependencies are of python3's architecture, whose library it loads
    *) fail "$py is Multi-Arch: $(field "$py" Multi-Arch), but loads the library of python3's architecture" ;;
  esac
  grep -q 'py3compile -p '"$py" "$work/control-$py/postinst" 2>/dev/null ||
    fail "$py's postinst does not byte-compile it (py3compile)"
  grep -q 'py3clean -p '"$py" "$work/control-$py/prerm" 2>/dev/null ||
    fail "$py's prerm does not remove its byte code (py3clean)"
  pc="$work/tree-$dev$libdir/pkgconfig/kivo_sysinfocache.pc"
  if [ -f "$pc" ]; then
    grep -qx 'prefix=/usr' "$pc" || fail "kivo_sysinfocache.pc: the prefix is not /usr"
    grep -qx "libdir=\${prefix}/lib/$multiarch" "$pc" ||
      fail "kivo_sysinfocache.pc: libdir is not \${prefix}/lib/$multiarch"
    ! grep -qE 'pcfiledir|\.\./' "$pc" || fail "kivo_sysinfocache.pc has a relative path: $(cat "$pc")"
  fi
fi

# --- Every ELF file -------------------------------------------------------------------------------
build_ids=""
for pkg in "$lib" "$tools"; do
  tree="$work/tree-$pkg"
  [ -d "$tree" ] || continue
  while IFS= read -r -d '' file; do
    [ -L "$file" ] && continue
    head -c 4 "$file" | grep -q $'^\x7fELF' || continue
    name=${file#"$tree"}
    header=$(readelf -h "$file")
    grep -qE "Class: +$class\$" <<<"$header" || fail "$name is not $class"
    grep -qE "Machine: +$machine\$" <<<"$header" || fail "$name is not for $machine"
    [ -z "$flags" ] || grep -q "Flags:.*$flags" <<<"$header" || fail "$name lacks $flags"
    dynamic=$(readelf -d "$file")
    ! grep -qE '\((RPATH|RUNPATH)\)' <<<"$dynamic" ||
      fail "$name has a run path: $(grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic")"
    grep -qE '\(FLAGS_1\).*NOW|\(BIND_NOW\)|\(FLAGS\).*BIND_NOW' <<<"$dynamic" ||
      fail "$name is not linked with bind-now"
    hardening-check --nocfprotection --quiet "$file" >/dev/null 2>&1 ||
      fail "$name lacks hardening: $(hardening-check --nocfprotection "$file" 2>/dev/null | grep -E ': no' || true)"
    case "$name" in
      */lib*.so.*)
        base=$(basename "$name")
        soname=$(sed -nE 's/.*\(SONAME\).*\[(.*)\]/\1/p' <<<"$dynamic")
        [ "$soname" = "${base%%.so.*}.so.$major" ] || fail "$name has the SONAME \"$soname\""
        if [[ "$base" == libkivo_sysinfocache.so.* ]]; then
          for node in $nodes; do
            readelf -V "$file" | grep -qE "Name: $(q "$node")\$" ||
              fail "$name defines no version node $node"
          done
          # Every export at KIVO_SYSINFOCACHE_1 but those the exports file gives a node of their
          # own, which are at that node; the nodes themselves are absolute symbols.
          exported=$(readelf --dyn-syms -W -C "$file" | grep -vE ' (UND|LOCAL) ' |
            sed -nE 's/^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +[A-Z_]+ +[A-Z]+ +[A-Z]+ +[A-Z0-9]+ +//p')
          misplaced=$(grep -vE '@@KIVO_SYSINFOCACHE_1$' <<<"$exported" |
            grep -vxE 'KIVO_SYSINFOCACHE_[0-9.]+' | grep -vxF "$node_exports" || true)
          [ -z "$misplaced" ] || fail "$name exports without their version node: $misplaced"
          while IFS= read -r export; do
            grep -qxF "$export" <<<"$exported" || fail "$name does not export $export"
          done <<<"$node_exports"
        fi ;;
      */bin/sysinfo-monitor)
        readelf -V "$file" | grep -q 'Name: KIVO_SYSINFOCACHE_1 ' ||
          fail "$name does not bind the library's symbols at version KIVO_SYSINFOCACHE_1" ;;
    esac
    id=$(readelf -n "$file" | sed -nE 's/.*Build ID: ([0-9a-f]+)/\1/p')
    [ -n "$id" ] || { fail "$name has no build id"; continue; }
    build_ids+=" $pkg:$id"
  done < <(find "$tree/usr" -type f -print0)
done
for entry in $build_ids; do
  pkg=${entry%%:*} id=${entry#*:}
  debug="/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  grep -qxF "$debug" "$work/$pkg-dbgsym.list" 2>/dev/null ||
    fail "$pkg-dbgsym lacks $debug"
done
[ -n "$build_ids" ] || fail "no ELF file found in $lib or $tools"

[ "$failures" -eq 0 ] || exit 1
echo "packages [$arch]: $expected: contents, relations, ELF files and debug symbols as expected"
