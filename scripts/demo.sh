#!/usr/bin/env bash
# The demo: builds the two tools, then plays a realistic HAL session between them in a private
# socket root. sysinfo-hal-sim plays scenarios/realistic.scenario as the HAL side; sysinfo-monitor
# subscribes through the library and prints every update as the library's cache holds it.
#
#   scripts/demo.sh              build (cmake into build/demo) and run, about 15 s after the build
#   scripts/demo.sh -j 4         build with at most 4 parallel jobs (default: every CPU; also
#                                KIVO_JOBS=4)
#   scripts/demo.sh --tools DIR  no build: run the sysinfo-monitor and sysinfo-hal-sim of DIR
#
# The Debian packages the build needs (scripts/packages.txt: build, tools) are installed first when
# they are missing: by apt-get when run as root, otherwise the apt-get line to run is printed and
# the demo stops with status 1.
#
# Lines from the simulator are labelled [hal-sim] (what it receives: "recv", what it sends:
# "sendto", in its scenario format), lines from the monitor [monitor] (one per update, with the
# values the library's cache then holds). Exits 0 when the monitor saw every update and both
# programs ended well; non-zero otherwise. Leaves no process and no socket file behind.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build/demo"
jobs=${KIVO_JOBS:-$(nproc 2>/dev/null || echo 2)}
tools=""
while [ $# -gt 0 ]; do
  case "$1" in
    -j|--jobs) jobs=${2:-}; shift $(($# > 1 ? 2 : 1)) ;;
    -j*) jobs=${1#-j}; shift ;;
    --tools) tools=${2:-}; shift $(($# > 1 ? 2 : 1)) ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument \"$1\" (see scripts/demo.sh --help)" >&2; exit 2 ;;
  esac
done
if ! [ "$jobs" -ge 1 ] 2>/dev/null; then
  echo "demo: the job count (-j or KIVO_JOBS) must be a whole number of 1 or more, not \"$jobs\"" >&2
  exit 2
fi
scenario="$root/scenarios/realistic.scenario"
# The update lines the realistic scenario makes for a monitor that watches every kind, after its
# snapshot: 16 notifications and the TAC and MCC/MNC of the status response after "halinit".
expected_updates=18

if [ -z "$tools" ]; then
  source scripts/packages.sh
  kivo_ensure_packages build tools || exit 1
  echo "=== building sysinfo-monitor and sysinfo-hal-sim in build/demo"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_BUILD_TESTS=OFF \
    -DKIVO_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target sysinfo-monitor sysinfo-hal-sim >/dev/null
  tools="$build/tools"
fi
monitor_bin="$tools/sysinfo-monitor"
sim_bin="$tools/sysinfo-hal-sim"
if [ ! -x "$monitor_bin" ] || [ ! -x "$sim_bin" ]; then
  echo "demo: no sysinfo-monitor and sysinfo-hal-sim in $tools" >&2
  exit 1
fi

sockets=$(mktemp -d "${TMPDIR:-/tmp}/kivo-demo.XXXXXX")
export KIVO_HOST_SOCKET_ROOT="$sockets"
sim_pid=""
monitor_pid=""
labeller_pid=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in $monitor_pid $sim_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $monitor_pid $sim_pid; do
    wait "$pid" 2>/dev/null || true
  done
  exec 3>&- 2>/dev/null || true
  [ -z "$labeller_pid" ] || wait "$labeller_pid" 2>/dev/null || true
  rm -rf "$sockets"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Both programs write their output lines into one pipe, so that the lines keep the order in which
# they were written, and one labeller names them: the simulator's lines start with "@" and its
# time, the monitor's with the time of day. Their logs (standard error) are labelled apart.
output="$sockets/.demo-output"
mkfifo "$output"
sed -u -e 's/^@/[hal-sim] @/' -e 't' -e 's/^/[monitor] /' <"$output" &
labeller_pid=$!
exec 3>"$output"
label_log() { sed -u "s/^/$1 /" >&2; }

echo "=== socket root $sockets"
echo "=== starting the HAL simulator with scenarios/realistic.scenario"
"$sim_bin" --no-stdin --timeout 40 "$scenario" >&3 2> >(label_log "[hal-sim log]") </dev/null &
sim_pid=$!

# The simulator is listening once its socket file is there: the HAL side's endpoint, as
# src/util/kivo_hal/hal_endpoint.h names it (the hal_socket_name test holds the two together).
hal_socket="$sockets/dev/socket/location/socket_hal"
for _ in $(seq 1 100); do
  [ -S "$hal_socket" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "demo: the simulator stopped at start" >&2; exit 1; }
  sleep 0.05
done
[ -S "$hal_socket" ] || { echo "demo: the simulator is not listening at $hal_socket" >&2; exit 1; }

echo "=== starting the monitor: it subscribes, and the library asks for the status (the handshake)"
"$monitor_bin" --count "$expected_updates" --timeout 45 >&3 2> >(label_log "[monitor log]") \
  </dev/null &
monitor_pid=$!

# The simulator ends at the scenario's end step; the monitor ends by itself once it has counted
# every update, the last of which came just before that end.
sim_status=0
wait "$sim_pid" || sim_status=$?
sim_pid=""
for _ in $(seq 1 60); do
  kill -0 "$monitor_pid" 2>/dev/null || break
  sleep 0.05
done
monitor_status=0
if kill -0 "$monitor_pid" 2>/dev/null; then
  kill -TERM "$monitor_pid" 2>/dev/null || true
  wait "$monitor_pid" || true
  monitor_status=4  # what its own --timeout would have said: fewer updates than counted
else
  wait "$monitor_pid" || monitor_status=$?
fi
monitor_pid=""
# Both writers are gone: closing the pipe lets the labeller print the last lines and end.
exec 3>&-
wait "$labeller_pid" || true
labeller_pid=""

if [ "$monitor_status" -ne 0 ]; then
  case "$monitor_status" in
    4) echo "=== FAILED: the monitor saw fewer than $expected_updates updates" >&2 ;;
    *) echo "=== FAILED: the monitor exited with status $monitor_status" >&2 ;;
  esac
  exit 1
fi
if [ "$sim_status" -ne 0 ]; then
  echo "=== FAILED: the simulator exited with status $sim_status" >&2
  exit 1
fi
echo "=== done: the monitor saw all $expected_updates updates, the simulator played the whole scenario"
