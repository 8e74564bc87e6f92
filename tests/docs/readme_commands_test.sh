#!/usr/bin/env bash
# The README and docs/ as written: runs their command sessions and their client examples (the
# README's C++ one, docs/c.md's C one, docs/python.md's Python ones) exactly as the text shows them,
# against this build, and compares what they print with the text; then checks that every other
# command in a ```sh block of README.md or docs/*.md is exercised by the test command, so that the
# documents cannot drift from the code unnoticed.
#
#   readme_commands_test.sh SOURCE_DIR BUILD_DIR CXX CC [FLAGS [PYTHON]]
#
# FLAGS: what the build compiles and links every program with besides (a sanitizer's), for the
# examples. PYTHON: the python3 that runs the Python example; empty in a sanitizer build, whose
# library python3 cannot load.
# No socket-root setting is used: the sessions run as written, in a private XDG_RUNTIME_DIR.
set -euo pipefail
src=$1 build=$2 cxx=$3 cc=$4 python=${6:-}
read -r -a flags <<<"${5:-}"
work=$(mktemp -d /tmp/kivo-readme-test.XXXXXX)
sim_pid=""
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 0700 "$work/runtime" "$work/tmp"
export XDG_RUNTIME_DIR="$work/runtime"
# What the sessions make with mktemp (a socket root of their own) stays in the work folder too.
export TMPDIR="$work/tmp"
unset KIVO_HOST_SOCKET_ROOT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# block FILE HEADING FENCE
source "$(dirname "${BASH_SOURCE[0]}")/doc_blocks.sh"
# start_simulator OUTPUT COMMAND..., stop_simulator (sim_pid)
source "$(dirname "${BASH_SOURCE[0]}")/../support/simulator.sh"
# Times at the start of a monitor line, which differ from run to run.
untimed() { sed -E 's/^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} //'; }

# A tree laid out as a fresh clone is after the README's two commands, from whose root the
# documents' commands run: build/demo/tools holds the tools (scripts/demo.sh builds them there),
# scenarios/ the scenarios.
mkdir -p "$work/tree/build/demo"
ln -s "$build/tools" "$work/tree/build/demo/tools"
ln -s "$src/scenarios" "$work/tree/scenarios"

# --- 1. docs/tools.md's session --------------------------------------------------------------------
session=$(block "$src/docs/tools.md" "## A session" '```')
commands=$(printf '%s\n' "$session" | sed -n 's/^\$ //p')
expected=$(printf '%s\n' "$session" | grep -v '^\$ ' | untimed)
[ -n "$commands" ] || fail "docs/tools.md: no \$ lines in its session"
actual=$(cd "$work/tree" && bash -c "$commands" 2>"$work/session.err" | untimed) ||
  fail "docs/tools.md's session failed: $(cat "$work/session.err")"
if [ "$actual" != "$expected" ]; then
  fail "docs/tools.md's session prints other lines than the page shows:"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
fi

# --- 2. docs/tools.md's session by hand, from the root of the clone --------------------------------
by_hand=$(block "$src/docs/tools.md" "By hand, from the root of the clone" '```sh')
lines=$(cd "$work/tree" && bash -c "$by_hand" 2>"$work/by-hand.err" | wc -l) ||
  fail "docs/tools.md session by hand failed: $(cat "$work/by-hand.err")"
# The snapshot (8 lines) and the three updates counted.
[ "$lines" -eq 11 ] || fail "docs/tools.md session by hand printed $lines lines, not 11"

# --- 2b. docs/tools.md's real run of scripts/demo.sh: the monitor's lines, all of them --------------
demo_shown=$(block "$src/docs/tools.md" "A real run of \`scripts/demo.sh\`" '```' | untimed)
[ -n "$demo_shown" ] || fail "docs/tools.md: no real run of scripts/demo.sh found"
demo_run=$(bash "$src/scripts/demo.sh" --tools "$build/tools" 2>"$work/demo.err" |
             sed -n 's/^\[monitor\] //p' | untimed) ||
  fail "scripts/demo.sh failed: $(cat "$work/demo.err")"
if [ "$demo_run" != "$demo_shown" ]; then
  fail "docs/tools.md's run of scripts/demo.sh is not what the demo's monitor prints:"
  diff <(printf '%s\n' "$demo_shown") <(printf '%s\n' "$demo_run") >&2 || true
fi

# --- 3. The client examples (the README's C++, docs/c.md's C, docs/python.md's Python), beside the
# simulator, each printing the lines the README shows for the C++ one ------------------------------
block "$src/README.md" "## Using the library" '```cpp' >"$work/example.cc"
"$cxx" -std=c++17 -Wall -Wextra -Werror ${flags[@]+"${flags[@]}"} -I"$src/include" -I"$build/include" "$work/example.cc" \
  -L"$build" -lkivo_sysinfocache -Wl,-rpath,"$build:$build/host_platform" -pthread \
  -o "$work/example" || fail "the README's example does not compile"
block "$src/docs/c.md" "## An example" '```c' >"$work/example.c"
[ -s "$work/example.c" ] || fail "docs/c.md: no C example found"
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror ${flags[@]+"${flags[@]}"} -I"$src/include" -I"$build/include" \
  "$work/example.c" -L"$build" -lkivo_sysinfocache -Wl,-rpath,"$build:$build/host_platform" \
  -o "$work/example-c" || fail "docs/c.md's C example does not compile"
block "$src/docs/python.md" "## An example" '```python' >"$work/example.py"
[ -s "$work/example.py" ] || fail "docs/python.md: no Python example found"
shown=$(block "$src/README.md" "Beside the simulator" '```')
[ -n "$shown" ] || fail "README.md: no lines shown for its example"
# Runs one example (NAME, then its command) beside a simulator playing the realistic scenario and
# compares what it prints with the C++ example's lines in the README.
beside_simulator() {
  local name=$1; shift
  start_simulator "$work/sim.out" "$build/tools/sysinfo-hal-sim" "$src/scenarios/realistic.scenario"
  "$@" >"$work/example.out" 2>"$work/example.err" ||
    fail "the $name example exited with an error: $(cat "$work/example.err")"
  stop_simulator
  if [ "$(cat "$work/example.out")" != "$shown" ]; then
    fail "the $name example prints other lines than the README shows for the C++ one:"
    diff <(printf '%s\n' "$shown") "$work/example.out" >&2 || true
  fi
}
# Without a HAL side, one example (NAME, then its command) exits with status 1 and the hint.
without_hal_side() {
  local name=$1 status=0
  shift
  "$@" >/dev/null 2>"$work/alone.err" || status=$?
  [ "$status" = 1 ] || fail "the $name example without a HAL side exits with $status, not 1"
  grep -qx 'no update in 3 s: is the HAL side running (as the same user)?' "$work/alone.err" ||
    fail "the $name example without a HAL side gives no hint: $(cat "$work/alone.err")"
}
[ -x "$work/example" ] && beside_simulator C++ "$work/example"
[ -x "$work/example" ] && without_hal_side C++ "$work/example"
[ -x "$work/example-c" ] && beside_simulator C "$work/example-c"
if [ -n "$python" ]; then
  beside_simulator Python env PYTHONPATH="$src/python" \
    KIVO_SYSINFOCACHE_LIBRARY="$build/libkivo_sysinfocache.so" "$python" -B "$work/example.py"
  without_hal_side Python env PYTHONPATH="$src/python" \
    KIVO_SYSINFOCACHE_LIBRARY="$build/libkivo_sysinfocache.so" "$python" -B "$work/example.py"
  # docs/python.md's client test with the package's fixture, run by pytest as the page says.
  mkdir "$work/fixture-example"
  block "$src/docs/python.md" "## A HAL side for your tests" '```python' \
    >"$work/fixture-example/test_example.py"
  (cd "$work/fixture-example" &&
     env PYTHONPATH="$src/python" KIVO_SYSINFOCACHE_LIBRARY="$build/libkivo_sysinfocache.so" \
       KIVO_HAL_SIM="$build/tools/sysinfo-hal-sim" \
       "$python" -B -m pytest -q -p no:cacheprovider -p kivo_sysinfocache.testing test_example.py \
       >"$work/fixture-example.out" 2>&1) ||
    fail "docs/python.md's fixture example fails: $(cat "$work/fixture-example.out")"
else
  echo "docs/python.md's examples are left to the builds without a sanitizer"
fi

# --- 4. The manual pages' EXAMPLES, with only the installed files ----------------------------------
# The build installed into a staging folder (DESTDIR) as a package would install it: the programs
# found on PATH, the paths the pages name (under the install prefix) mapped into the staging
# folder. Each page's examples run in order, in a folder of their own, and must succeed.
stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" >"$work/install.log" 2>&1 ||
  fail "cmake --install into a staging folder failed: $(cat "$work/install.log")"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
mandir="$stage$prefix/share/man"
# The staged libraries for programs installed without a run path (a Debian package's build), which
# find them in the loader's own folders once really installed.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
case "$libdir" in /*) libdir="$stage$libdir" ;; *) libdir="$stage$prefix/${libdir:-lib}" ;; esac
for page in "$mandir"/man1/sysinfo-monitor.1 "$mandir"/man1/sysinfo-hal-sim.1 "$mandir"/man5/sysinfo-scenario.5; do
  [ -f "$page" ] || { fail "the install has no page $page"; continue; }
  name=$(basename "$page")
  # The lines of the .nf blocks of EXAMPLES, requests left out, the escapes \- and \e undone.
  examples=$(awk '/^\.SH EXAMPLES/ { inside = 1; next } inside && /^\.SH / { exit }
                  inside && /^\.nf/ { nf = 1; next } inside && /^\.fi/ { nf = 0; next }
                  inside && nf && !/^\./ { print }' "$page" |
             sed -e 's/\\-/-/g' -e 's/\\e/\\/g' -e "s#$prefix/#$stage$prefix/#g")
  [ -n "$examples" ] || { fail "$name has no examples"; continue; }
  case "$name" in *.5) continue ;; esac  # the format's example is a scenario, not commands
  mkdir -p "$work/examples/$name"
  (cd "$work/examples/$name" &&
     PATH="$stage$prefix/bin:$PATH" LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
       bash -c "set -e; $examples") \
    >"$work/examples/$name.out" 2>&1 ||
    fail "the EXAMPLES of $name fail as written: $(cat "$work/examples/$name.out")"
done
[ -f "$stage$prefix/share/kivo_sysinfocache/scenarios/realistic.scenario" ] ||
  fail "the install ships no scenarios"

# --- 5. docs/testing.md shows the files of examples/hal-test as they are --------------------------
for file in "$src"/examples/hal-test/*; do
  name=${file#"$src"/}
  case "$name" in
    *.c) fence='```c' ;;
    *.cc) fence='```cpp' ;;
    *.txt) fence='```cmake' ;;
    *) fence='```' ;;
  esac
  if ! diff <(block "$src/docs/testing.md" "\`$name\`" "$fence") "$file" >"$work/shown.diff"; then
    fail "docs/testing.md does not show $name as it is: $(cat "$work/shown.diff")"
  fi
done

# --- 6. Every other command of the documents -------------------------------------------------------
# A command in a ```sh block is covered when it is run above, when it runs a script that the test
# command runs (scripts/test.sh itself, a script it calls, or one a CTest test runs), when it is a
# cmake or ctest command (the builds of scripts/test.sh and its install and package tests
# run those), when it runs a program of the build that a CTest test runs (a target registered in
# an add_test), or when its block is marked "<!-- not run by the tests: WHY -->".
covered_script() {
  local script=$1
  [ "$script" = scripts/test.sh ] && return 0
  grep -qF "$script" "$src/scripts/test.sh" && return 0
  grep -rqF --include=CMakeLists.txt --include='*.cmake' "$script" "$src/tests" "$src/cmake" \
    "$src/bench" 2>/dev/null && return 0
  grep -rqF --include=CMakeLists.txt --include='*.cmake' "${script#scripts/}" "$src/tests" \
    "$src/cmake" 2>/dev/null
}
# A program of the build that a test runs: a target of add_executable that an add_test names.
tested_program() {
  local program=$1
  local files=(-rqsE --exclude-dir=build --include=CMakeLists.txt --include='*.cmake')
  grep "${files[@]}" "add_executable\($program[ )]" "$src" &&
    grep "${files[@]}" "add_test\(NAME [^ ]+ COMMAND [^ ]*$program|TARGET_FILE:$program>" "$src"
}
for doc in "$src/README.md" "$src"/docs/*.md; do
  name=${doc#"$src"/}
  while IFS= read -r command; do
    first=${command%% *}
    case "$first" in
      scripts/*|tests/*) covered_script "$first" || fail "$name: '$command': $first is not run by the test command" ;;
      cmake|ctest|"(cd") ;;
      export|build/demo/tools/sysinfo-hal-sim|build/demo/tools/sysinfo-monitor|kill)
        [ "$name" = docs/tools.md ] || fail "$name: '$command' is not run by a test" ;;
      *) tested_program "$first" ||
           fail "$name: '$command' is not run by a test (mark its block if it cannot be)" ;;
    esac
  done < <(awk '
      /^<!-- not run by the tests:/ { skip = 1 }
      !inside && $0 == "```sh" { inside = 1; next }
      inside && $0 == "```" { inside = 0; skip = 0; next }
      inside && !skip {
        line = $0; sub(/[ \t]+#.*$/, "", line); sub(/^[ \t]+/, "", line)
        if (line == "" || line ~ /^#/) next
        if (cont != "") { cont = cont " " line } else { cont = line }
        if (cont ~ /\\$/) { sub(/\\$/, "", cont); next }
        print cont; cont = ""
      }' "$doc")
done

[ "$failures" -eq 0 ] || exit 1
echo "README and docs: sessions and examples run as written; every other command is covered"
