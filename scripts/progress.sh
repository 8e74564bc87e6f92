# shellcheck shell=bash
# A long command that shows what it is doing (sourced by scripts/build-packages.sh,
# scripts/debian-system.sh and scripts/fuzz.sh):
#
#   kivo_with_progress LABEL LOG COMMAND...
#
# runs COMMAND with its standard output and error into LOG and, while it runs, prints every
# KIVO_PROGRESS_SECONDS (default 30) one line: "... LABEL: N s, at: <the last line of LOG>". The
# status is the command's.
kivo_with_progress() {
  local label=$1 log=$2 every=${KIVO_PROGRESS_SECONDS:-30} pid start next last status=0
  shift 2
  "$@" >"$log" 2>&1 &
  pid=$!
  start=$SECONDS
  next=$((start + every))
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if [ "$SECONDS" -ge "$next" ] && kill -0 "$pid" 2>/dev/null; then
      last=$(tail -n 1 "$log" 2>/dev/null | tr -d '\r' | cut -c1-110)
      echo "... $label: $((SECONDS - start)) s${last:+, at: $last}"
      next=$((next + every))
    fi
  done
  wait "$pid" || status=$?
  return "$status"
}
