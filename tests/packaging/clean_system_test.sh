#!/usr/bin/env bash
# Installs the built amd64 packages with apt into a clean minimal Debian 12 system and uses them
# there as a user of the packages would: compiles the README's client example against the -dev
# package, once with pkg-config and once with CMake, runs both and docs/python.md's example (the
# installed module, which loads the installed library by its SONAME) beside the installed
# simulator and compares what they print with the README; plays docs/tools.md's session with the
# installed tools; runs the installed conformance program. Then it purges the packages and checks
# that nothing of them is left: no file, no folder (the module's byte code among them), no entry
# in the loader's cache (ldconfig -p).
#
#   tests/packaging/clean_system_test.sh DEB_DIR       e.g. build/packages/amd64
#
# The system is made once with mmdebstrap (Debian 12, variant apt, plus the compiler, make, cmake,
# pkg-config and python3) and kept as a tarball in the cache folder outside the clone
# (scripts/debian-system.sh); every run unpacks a fresh copy and throws it away. Where the system
# cannot be made (no package source reachable, no mmdebstrap, not root), the test fails and says
# why.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DEB_DIR" >&2; exit 2; }
debs=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$src/tests/docs/doc_blocks.sh"
fail() { echo "clean_system_test: $*" >&2; exit 1; }

mapfile -t packages < <(find "$debs" -maxdepth 1 \( -name '*_amd64.deb' -o -name '*_all.deb' \) | sort)
[ ${#packages[@]} -gt 0 ] || fail "no amd64 packages in $debs (scripts/build-packages.sh makes them)"

source "$src/scripts/debian-system.sh"
# libgtest-dev for the GoogleTest test of examples/hal-test; the standalone sysusers and tmpfiles
# programs for the deployment kit (a system without systemd itself, which a chroot cannot run).
tarball=$(kivo_debian_system clean \
  g++,make,cmake,pkg-config,python3,libgtest-dev,passwd,systemd-standalone-sysusers,systemd-standalone-tmpfiles) ||
  fail "cannot make the clean Debian 12 system (above)"
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-clean-system.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
sys="$work/root"
mkdir "$sys"
tar -C "$sys" -xf "$tarball" || fail "cannot unpack $tarball (KIVO_REFRESH_SYSTEM=1 remakes it)"

# --- What the system is given: the packages, the documents' examples, the session ---------------
t="$sys/kivo-test"
mkdir -p "$t/debs" "$t/cmake-example"
cp "${packages[@]}" "$t/debs/"
cp "$src/tests/support/simulator.sh" "$t/"
block "$src/README.md" "## Using the library" '```cpp' >"$t/example.cc"
block "$src/README.md" "Beside the simulator" '```' >"$t/example.expected"
[ -s "$t/example.cc" ] && [ -s "$t/example.expected" ] || fail "README.md: no client example found"
block "$src/docs/python.md" "## An example" '```python' >"$t/example.py"
[ -s "$t/example.py" ] || fail "docs/python.md: no Python example found"
dpkg-parsechangelog -l "$src/debian/changelog" -S Version >"$t/version"
cp "$t/example.cc" "$t/cmake-example/"
cat >"$t/cmake-example/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(readme_example LANGUAGES CXX)
find_package(kivo_sysinfocache 1.0 CONFIG REQUIRED)
add_executable(example example.cc)
target_compile_features(example PRIVATE cxx_std_17)
target_link_libraries(example PRIVATE kivo_sysinfocache::kivo_sysinfocache)
EOF
# docs/tools.md's session by hand as the page says it runs installed: the programs on the path in
# place of build/demo/tools/, the scenarios of /usr/share/kivo_sysinfocache/scenarios/.
block "$src/docs/tools.md" "By hand, from the root of the clone" '```sh' |
  sed -E -e 's|build/demo/tools/sysinfo-|sysinfo-|g' \
    -e 's#(^| )scenarios/#\1/usr/share/kivo_sysinfocache/scenarios/#g' >"$t/session.sh"
[ -s "$t/session.sh" ] || fail "docs/tools.md: no session by hand found"
! grep -qE 'build/|(^| )scenarios/' "$t/session.sh" ||
  fail "docs/tools.md's session names a path of the clone: $(cat "$t/session.sh")"

cat >"$t/run.sh" <<'EOF'
#!/bin/bash
# Runs inside the clean system, as root.
set -euo pipefail
export LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin
cd /kivo-test
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "=== [clean-install] $*"; }
sim_pid=""
trap '[ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true' EXIT
# start_simulator OUTPUT COMMAND..., stop_simulator (sim_pid)
source /kivo-test/simulator.sh
# Everything on the system's own file system but what apt, dpkg, ldconfig, logs and this test
# touch on their own, and the run-time folders.
# The backups of the user and group files that the deployment kit's users leave are not the
# packages'.
snapshot() {
  find / -xdev \( -path /kivo-test -o -path /proc -o -path /dev -o -path /sys -o -path /run \
    -o -path /tmp -o -path /root -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/log \
    -o -path /var/cache \) -prune -o -print | grep -vxE '/etc/(passwd|group|shadow|gshadow)-' | sort
}
# An example (COMMAND...) beside a freshly started simulator, with the README's output.
run_example() {
  local name=$1
  shift
  start_simulator "sim-$name.out" sysinfo-hal-sim /usr/share/kivo_sysinfocache/scenarios/realistic.scenario
  "$@" >"example-$name.out" 2>"example-$name.err" ||
    fail "the example built with $name exited with an error: $(cat "example-$name.err")"
  stop_simulator
  if ! cmp -s example.expected "example-$name.out"; then
    fail "the example built with $name prints other lines than the README shows:"
    diff example.expected "example-$name.out" >&2 || true
  fi
}

ldconfig -p | sort >ldcache.before
snapshot >files.before
names=$(for deb in debs/*.deb; do dpkg-deb -f "$deb" Package; done | tr '\n' ' ')

step "apt-get install ${names}"
apt-get install -y -q --no-install-recommends ./debs/*.deb >apt-install.log 2>&1 ||
  { cat apt-install.log >&2; echo "FAIL: apt-get install of the packages failed" >&2; exit 1; }
for name in $names; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$name")" = installed ] || fail "$name not installed"
done
ldconfig -p | grep -qE 'libkivo_sysinfocache\.so\.1 .*=> (/usr)?/lib/x86_64-linux-gnu/' ||
  fail "the loader's cache does not name libkivo_sysinfocache.so.1 after the install"

step "the README's example, compiled with pkg-config"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror example.cc $(pkg-config --cflags --libs kivo_sysinfocache) \
  -pthread -o example-pkg-config || fail "the example does not compile with pkg-config's flags"
[ ! -x example-pkg-config ] || run_example pkg-config ./example-pkg-config

step "the README's example, built with CMake (find_package)"
if cmake -S cmake-example -B cmake-build -DCMAKE_BUILD_TYPE=Release >cmake.log 2>&1 &&
   cmake --build cmake-build >>cmake.log 2>&1; then
  run_example cmake ./cmake-build/example
else
  cat cmake.log >&2
  fail "the example does not build with CMake against the installed package"
fi

step "the Python module as installed, and docs/python.md's example"
# -I: no PYTHONPATH, no user folder, no script folder; the module from Debian's folder, the library
# found by the loader as the module asks for it (libkivo_sysinfocache.so.1).
cat >where.py <<'PY'
import kivo_sysinfocache
print(kivo_sysinfocache.__file__)
print(kivo_sysinfocache.library_version())
with open("/proc/self/maps") as maps:
    print(sorted({line.split()[-1] for line in maps if "libkivo_sysinfocache" in line}))
PY
if python3 -I where.py >where.out 2>where.err; then
  expected="/usr/lib/python3/dist-packages/kivo_sysinfocache/__init__.py
$(cat version)
['/usr/lib/x86_64-linux-gnu/libkivo_sysinfocache.so.$(cat version)']"
  [ "$(cat where.out)" = "$expected" ] ||
    fail "the installed module prints other lines than expected: $(diff <(echo "$expected") where.out)"
else
  fail "the installed module does not import: $(cat where.err)"
fi
run_example python python3 -I example.py

step "docs/tools.md's session with the installed tools"
lines=$(cd /tmp && bash /kivo-test/session.sh 2>/kivo-test/session.err | wc -l) ||
  fail "the session failed: $(cat session.err)"
# The snapshot (8 lines) and the three updates counted.
[ "$lines" -eq 11 ] || fail "the session printed $lines lines, not 11: $(cat session.err)"
kivo-platform-conformance --version | grep -qx 'kivo-platform-conformance (kivo_sysinfocache) [0-9.]*' ||
  fail "kivo-platform-conformance --version does not print its version"
kivo-platform-conformance --private-root-env KIVO_HOST_SOCKET_ROOT >conformance.out 2>&1 ||
  fail "kivo-platform-conformance failed: $(grep FAIL conformance.out || tail -n 3 conformance.out)"

step "examples/hal-test from the installed documentation, against the packages"
doc=/usr/share/doc/libkivo-sysinfocache-dev
if cmake -S "$doc/examples/hal-test" -B hal-test-build -DCMAKE_BUILD_TYPE=Release \
     "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror" \
     "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Werror" >hal-test.log 2>&1 &&
   cmake --build hal-test-build >>hal-test.log 2>&1 &&
   ctest --test-dir hal-test-build --output-on-failure >>hal-test.log 2>&1; then
  for test in my_client_asks_for_the_backhaul my_client_test plain_main_test; do
    grep -qE "Test +#[0-9]+: $test \.+ +Passed" hal-test.log || fail "examples/hal-test: $test did not pass"
  done
else
  cat hal-test.log >&2
  fail "examples/hal-test does not build or pass against the installed packages"
fi

step "the deployment kit: systemd-sysusers and systemd-tmpfiles twice, the units' two sides as their users"
kit="$doc/examples/deployment"
# The socket folder is laid out under a root of its own: this system's /dev is the build machine's.
# The users and the group go into this system's /etc, and are copied for systemd-tmpfiles, which
# resolves names in the root's /etc.
droot=/kivo-test/deploy-root
mkdir -p "$droot/etc"
deployment_state() {
  getent group gnss | cut -d: -f1,4
  for user in gnss-hal location; do
    getent passwd "$user" | cut -d: -f1,6,7
    id -gn "$user"
  done
  stat -c '%n %U %G %a' "$droot/dev/socket" "$droot/dev/socket/location"
}
apply_kit() {
  systemd-sysusers "$kit/kivo-sysinfocache.sysusers" >>sysusers.log 2>&1 ||
    fail "systemd-sysusers failed: $(cat sysusers.log)"
  cp /etc/passwd /etc/group "$droot/etc/"
  systemd-tmpfiles --create --root="$droot" - <"$kit/kivo-sysinfocache.tmpfiles" ||
    fail "systemd-tmpfiles --create failed"
}
apply_kit
deployment_state >deployment.1
expected_state="gnss:
gnss-hal:/nonexistent:/usr/sbin/nologin
gnss
location:/nonexistent:/usr/sbin/nologin
gnss
$droot/dev/socket root root 755
$droot/dev/socket/location root gnss 2770"
[ "$(cat deployment.1)" = "$expected_state" ] ||
  fail "the kit does not give the documented shape: $(diff <(echo "$expected_state") deployment.1)"
# Applied again, over a folder whose mode was widened meanwhile: the same users and folders.
chmod 0777 "$droot/dev/socket/location"
apply_kit
deployment_state >deployment.2
cmp -s deployment.1 deployment.2 ||
  fail "applying the kit twice does not give the same result: $(diff deployment.1 deployment.2)"
# A unit's ExecStart line run as its User and Group, with its UMask and Environment, the socket
# root pointed at the kit's folder (PREFIX...: a command that bounds the run). It becomes that
# command (exec): call it in the background (&), whose $! is then the command's.
unit_value() { sed -n "s/^$2=//p" "$1"; }
run_unit() {
  local unit=$1 environment=()
  shift
  mapfile -t environment < <(unit_value "$unit" Environment)
  environment+=("KIVO_HOST_SOCKET_ROOT=$droot")
  umask "$(unit_value "$unit" UMask)"
  exec setpriv --reuid="$(unit_value "$unit" User)" --regid="$(unit_value "$unit" Group)" \
    --init-groups env "${environment[@]}" "$@" bash -c "exec $(unit_value "$unit" ExecStart)"
}
start_simulator hal-side.out run_unit "$kit/kivo-hal-side.service" timeout 30
run_unit "$kit/my-location-client.service" timeout 10 >client.out 2>client.err &
client_pid=$!
# The snapshot after the handshake: one line per kind.
for _ in $(seq 1 200); do [ "$(wc -l <client.out)" -ge 8 ] && break; sleep 0.05; done
sockets=$(stat -c '%n %U %G %a' "$droot/dev/socket/location/socket_hal" \
  "$droot/dev/socket/location/my-location-client" 2>&1)
[ "$sockets" = "$droot/dev/socket/location/socket_hal gnss-hal gnss 660
$droot/dev/socket/location/my-location-client location gnss 660" ] ||
  fail "the socket files are not the two users' of the group gnss with mode 0660: $sockets"
wait "$client_pid" || [ $? = 124 ]  # the monitor runs until timeout ends it
stop_simulator
grep -q '^[0-9:.]* gpslock unlocked=no$' client.out ||
  fail "the client did not get the HAL side's status: $(cat client.out client.err hal-side.out)"
! grep -qE '^[WE]/|no status response' client.err hal-side.out ||
  fail "the two sides warn: $(cat client.err hal-side.out)"
grep -q 'recv requestStatus 0 /dev/socket/location/my-location-client' hal-side.out ||
  fail "the HAL side did not let the client's request in: $(cat hal-side.out)"
userdel location && userdel gnss-hal && { getent group gnss >/dev/null && groupdel gnss || true; } ||
  fail "cannot remove the kit's users and group"

step "apt-get purge ${names}"
# shellcheck disable=SC2086
apt-get purge -y -q $names >apt-purge.log 2>&1 ||
  { cat apt-purge.log >&2; fail "apt-get purge of the packages failed"; }
left=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' $names 2>/dev/null | grep -v ' un *$' || true)
[ -z "$left" ] || fail "dpkg still knows the packages: $left"
snapshot >files.after
if ! cmp -s files.before files.after; then
  fail "the purge left files or folders behind (or took some away):"
  diff files.before files.after >&2 || true
fi
ldconfig -p | sort >ldcache.after
if ! cmp -s ldcache.before ldcache.after; then
  fail "the loader's cache differs from before the install:"
  diff ldcache.before ldcache.after >&2 || true
fi
[ "$failures" -eq 0 ] || exit 1
echo "clean system: installed, example built with pkg-config and CMake and run, the Python module" \
  "imported and its example run, session played, conformance passed, examples/hal-test passed," \
  "the deployment kit applied twice and its two sides run, purged without a trace"
EOF
chmod +x "$t/run.sh"

kivo_check_enter_system "$sys" || exit 1
echo "=== [clean-install] entering the system"
kivo_enter_system "$sys" /kivo-test/run.sh
