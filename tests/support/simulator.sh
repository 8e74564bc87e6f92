# The simulator beside a client in the shell tests (tests/docs/readme_commands_test.sh;
# tests/packaging/clean_system_test.sh, which copies this file into the clean system): sourced, it
# defines the functions below, which keep the simulator's process id in the caller's sim_pid, so
# that the caller's exit trap can end a simulator that is still running.

# wait_until_listening OUTPUT: waits until the file OUTPUT, where a simulator writes its output,
# says that it is listening, at most 10 s; whatever runs next finds out whether it does.
wait_until_listening() {
  local _
  for _ in $(seq 1 200); do
    grep -q 'listening at' "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 0
}

# start_simulator OUTPUT COMMAND...: runs COMMAND (the simulator, or what starts it) in the
# background with its standard output and error in the file OUTPUT, keeps its process id in
# sim_pid and waits until it is listening.
start_simulator() {
  local output=$1
  shift
  "$@" >"$output" 2>&1 &
  sim_pid=$!
  wait_until_listening "$output"
}

# stop_simulator: ends the simulator of sim_pid, if it still runs, and waits for it.
stop_simulator() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
}
