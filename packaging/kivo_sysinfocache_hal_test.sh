# Runs a client program beside the HAL simulator, for kivo_sysinfocache_add_hal_test (CTest): the
# simulator plays SCENARIO with --strict on a private socket root, the client COMMAND runs with
# that root, and the test passes when the command exits 0 and the simulator played the scenario
# through. A request the scenario waits for ("wait PREFIX", "recv TEXT") that does not come within
# WAIT_TIMEOUT seconds stops the simulator with status 1, and the test fails. On a failure the
# simulator's recording is printed.
#
#   sh kivo_sysinfocache_hal_test.sh SIMULATOR SCENARIO CLIENT WAIT_TIMEOUT TIMEOUT -- COMMAND [ARG]...
#
# (Run by sh, as the CMake function does: a file of the CMake package, not a program.)
#
# CLIENT: the client name the scenario's messages go to (empty: the client of the first status
# request). TIMEOUT: the simulator's own limit, so that it ends also when the test is killed.
set -u
[ $# -ge 7 ] && [ "$6" = -- ] || {
  echo "usage: $0 SIMULATOR SCENARIO CLIENT WAIT_TIMEOUT TIMEOUT -- COMMAND [ARG]..." >&2
  exit 2
}
sim=$1 scenario=$2 client=$3 wait_timeout=$4 timeout=$5
shift 6
fail() { echo "kivo_sysinfocache_add_hal_test: $*" >&2; }

[ -x "$sim" ] || { fail "cannot start the simulator: $sim is not an executable program"; exit 1; }
[ -r "$scenario" ] && [ -f "$scenario" ] || { fail "cannot read the scenario $scenario"; exit 1; }
# A private socket root, short enough for socket paths (107 bytes) below it.
base=${TMPDIR:-/tmp}
[ ${#base} -le 40 ] || base=/tmp
root=$(mktemp -d "$base/kivo-hal-test.XXXXXX") || { fail "cannot make a socket root in $base"; exit 1; }
recording="$root/recording"
sim_pid=""
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
show_recording() {
  echo "--- the simulator's recording ($sim $scenario):" >&2
  cat "$recording" >&2
  echo "---" >&2
}

if [ -n "$client" ]; then
  KIVO_HOST_SOCKET_ROOT=$root "$sim" --strict --no-stdin --wait-timeout "$wait_timeout" \
    --timeout "$timeout" --client "$client" "$scenario" >"$recording" 2>&1 &
else
  KIVO_HOST_SOCKET_ROOT=$root "$sim" --strict --no-stdin --wait-timeout "$wait_timeout" \
    --timeout "$timeout" "$scenario" >"$recording" 2>&1 &
fi
sim_pid=$!
# Until it listens: at most 20 s, and not past its end.
tries=0
until grep -q ' listening at ' "$recording" 2>/dev/null; do
  if ! kill -0 "$sim_pid" 2>/dev/null || [ $tries -ge 400 ]; then
    fail "cannot start the simulator (it did not listen within 20 s, or ended):"
    show_recording
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done

KIVO_HOST_SOCKET_ROOT=$root "$@"
status=$?

# The scenario played through: its last step done (the simulator then serves on) or an end step.
limit=$(( (${wait_timeout%.*} + 10) * 20 ))
tries=0
while kill -0 "$sim_pid" 2>/dev/null && ! grep -q '# scenario .* done' "$recording"; do
  [ $tries -lt $limit ] || break
  tries=$((tries + 1))
  sleep 0.05
done
# Still serving after the scenario's last step: stopped here (SIGTERM, status 0). Ended by itself:
# by its end step (0), or by --strict (1).
played=0
grep -q '# scenario .* done' "$recording" && played=1
if kill "$sim_pid" 2>/dev/null; then
  wait "$sim_pid"
  sim_status=$?
else
  wait "$sim_pid"
  sim_status=$?
  [ "$sim_status" -ne 0 ] || played=1
fi
sim_pid=""

if [ "$status" -ne 0 ]; then
  fail "the client $1 exited with status $status"
  show_recording
  exit 1
fi
# 0: ended by its end step or by the kill above; 1: --strict stopped it (a request the scenario
# waited for did not come, a send failed, a line is malformed).
if [ "$sim_status" -ne 0 ] || [ "$played" -ne 1 ]; then
  if [ "$sim_status" -eq 1 ]; then
    fail "the simulator stopped: a request the scenario waits for did not come, or a step failed"
  else
    fail "the simulator did not play the scenario through (status $sim_status)"
  fi
  show_recording
  exit 1
fi
exit 0
