#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer + UndefinedBehaviorSanitizer,
# warnings as errors) in build/fuzz, and runs each target for a bounded time from a copy of its seed
# corpus and its past crashes. Fails when any target crashes, leaks, hangs or fails a check.
#
#   scripts/fuzz.sh                   every target for 12 s (about a minute in all)
#   scripts/fuzz.sh --time SECONDS    every target for SECONDS
#   scripts/fuzz.sh --long HOURS      every target for HOURS hours (fractions allowed), all targets at
#                                     once, one core each; the grown corpus is kept in
#                                     build/fuzz/corpus-long/<target>/ and reused by the next long run
#   scripts/fuzz.sh --target NAME     only that target (repeatable): dispatch, connection_report,
#                                     status_response, mccmnc
#
# A failing input is kept as build/fuzz/artifacts/<target>/crash-* (or leak-*, timeout-*, oom-*).
# Once the bug is fixed, copy it to tests/fuzz/regressions/<target>/ under a name that says what it
# broke: the replay tests of every build then feed it to the target for good. The figures of each
# run (executions, coverage) are printed at the end and written to build/fuzz/summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/progress.sh
root=$(pwd)
dir="$root/build/fuzz"
jobs=${KIVO_JOBS:-$(nproc 2>/dev/null || echo 2)}  # KIVO_JOBS: parallel jobs

seconds=12
long=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds=$2; shift 2 ;;
    --long) seconds=$(awk -v h="$2" 'BEGIN { printf "%d", h * 3600 }'); long=1; shift 2 ;;
    --target) targets+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(dispatch connection_report status_response mccmnc)
if ! [ "$seconds" -gt 0 ] 2>/dev/null; then
  echo "the time must be a positive number of seconds" >&2
  exit 2
fi

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzzing needs $tool (apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }
done

echo "=== [fuzz] configure and build (clang, libFuzzer + ASan + UBSan)"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_WERROR=ON \
  -DKIVO_BUILD_FUZZERS=ON -DKIVO_BUILD_BENCHMARKS=OFF -DKIVO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target kivo_fuzzers

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Runs one target; its output goes to $dir/logs/<target>.log.
run_target() {
  local target=$1 corpus=$2
  local binary="$dir/tests/fuzz/fuzz_$target"
  local artifacts="$dir/artifacts/$target"
  mkdir -p "$corpus" "$artifacts" "$dir/logs"
  cp -n "$root/tests/fuzz/corpus/$target/"* "$corpus/" 2>/dev/null || true
  local seeds=("$corpus")
  [ -d "$root/tests/fuzz/regressions/$target" ] && seeds+=("$root/tests/fuzz/regressions/$target")
  # A run longer than the progress interval shows libFuzzer's last status line now and then.
  kivo_with_progress "[fuzz] $target" "$dir/logs/$target.log" \
    "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="$root/tests/fuzz/keywords.dict" -artifact_prefix="$artifacts/" "${seeds[@]}"
}

# One line of figures from a target's log: executions, coverage, features, corpus.
figures() {
  local target=$1 log="$dir/logs/$1.log"
  local runs cov ft corp
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corp=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -1 | cut -d' ' -f2)
  printf '%-18s %10s execs  cov %5s  ft %6s  corpus %s  (%s s)\n' "$target" "${runs:-?}" \
    "${cov:-?}" "${ft:-?}" "${corp:-?}" "$seconds"
}

failed=()
if [ "$long" = 1 ]; then
  echo "=== [fuzz] long run: ${targets[*]} for $seconds s each, at once"
  # Each target's progress line every 10 minutes, unless asked otherwise.
  export KIVO_PROGRESS_SECONDS=${KIVO_PROGRESS_SECONDS:-600}
  pids=()
  for target in "${targets[@]}"; do
    run_target "$target" "$dir/corpus-long/$target" &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    wait "${pids[$i]}" || failed+=("${targets[$i]}")
  done
else
  for target in "${targets[@]}"; do
    echo "=== [fuzz] $target for $seconds s"
    work=$(mktemp -d)
    run_target "$target" "$work/corpus" || failed+=("$target")
    rm -rf "$work"
  done
fi

echo "=== [fuzz] figures"
: >"$dir/summary.txt"
for target in "${targets[@]}"; do figures "$target" | tee -a "$dir/summary.txt"; done

if [ ${#failed[@]} -gt 0 ]; then
  for target in "${failed[@]}"; do
    echo "--- [fuzz] $target failed; the end of its log ($dir/logs/$target.log):" >&2
    tail -n 40 "$dir/logs/$target.log" >&2
    ls "$dir/artifacts/$target" >&2 || true
  done
  echo "=== [fuzz] FAILED: ${failed[*]} (inputs in $dir/artifacts/)" >&2
  exit 1
fi
echo "=== [fuzz] no crash in ${targets[*]}"
