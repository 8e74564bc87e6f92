#!/usr/bin/env bash
# Builds and runs the benchmarks (bench/) and prints every figure beside the floor it is compared
# with, the ratio and its target. The measuring programs run three times (KIVO_BENCH_RUNS); each
# run gives each figure and floor (the median of the benchmark's repetitions) and their ratio, and
# the table shows the median of the runs' ratios, judged against the target, with the spread of
# the runs (lowest to highest ratio). Floors and figures come from the same program and the same
# run, so the ratios hold on a noisy machine. The post-processing is awk (no python).
#
#   scripts/bench.sh            the whole suite (about five minutes); exits 0 whatever it misses
#   scripts/bench.sh --check    the same, exit status 1 when a target is missed
#   scripts/bench.sh --docs     the same, then rewrites the table of docs/benchmarks.md with this
#                               run (date, machine, load, commit) and docs/latency.png and
#                               docs/latency-results.json from its last run of kivo_latency
#   scripts/bench.sh --benchmark_filter=REGEX   only some benchmarks (other flags pass through to
#                               kivo_bench; the rows of benchmarks left out say "not in this run")
#
#   KIVO_BENCH_RUNS (3)         runs of the measuring programs, each ratio the median of theirs
#   KIVO_BENCH_CPUS (the last four CPUs)  taskset CPU list every measuring program is pinned to
#                               ("all": no pinning)
#   KIVO_BENCH_REPETITIONS (5)  repetitions of each benchmark of kivo_bench in a run
#   KIVO_BENCH_MIN_TIME (0.1)   seconds each repetition runs at least
#   KIVO_BENCH_LATENCY_MESSAGES (10000)  timed messages per lane and load (1,000 a second each)
#   KIVO_BENCH_FILLS (200)      handshakes per side for the time to a filled cache
#   KIVO_BENCH_IDLE_SECONDS (10)  idle window of the context-switch figures
#   KIVO_BENCH_BUILD (build/bench)  build folder (Release, warnings as errors)
#   KIVO_BENCH_ARM_BUILD (build/bench-arm)  ARMv7 build folder, for the libraries' text size there
#   KIVO_JOBS (all CPUs)        parallel jobs of the build
#
# The programs: kivo_bench (Google Benchmark: the hot paths, the inbound path beside a recvmmsg
# loop, sends, request round trips, the allow-list), kivo_latency (delivery latency idle and under
# a flood, the time to a filled cache, the receiver made ready, the timer's hand-off), and
# kivo_bench_dbus (sd-bus through a private dbus-daemon started for each run: its own
# configuration and socket in a private temporary folder, stopped at the end). Once, after the
# runs: kivo_footprint (what a subscribed client adds to a fresh process), the idle context
# switches of the simulator and a subscribed monitor, and the libraries' text size on x86-64 and,
# with the ARM cross compiler, ARMv7.
#
# A figure that cannot be measured (no libsystemd, no dbus-daemon, a scheduling policy or socket
# option refused) makes its rows say "not measured: <reason>", and the run goes on; a lane that
# loses messages fails its rows. Installs what it needs first (scripts/packages.txt: build, tests
# and tools; bench for sd-bus and the plot). Every repetition of the last run's kivo_bench is kept
# as $KIVO_BENCH_BUILD/bench-results.json, its latencies as $KIVO_BENCH_BUILD/latency-results.json
# (scripts/plot-latency.sh draws them).
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
docs=0
passed=()
for arg in "$@"; do
  case $arg in
    --check) check=1 ;;
    --docs) docs=1 ;;
    *) passed+=("$arg") ;;
  esac
done
if [ "$docs" = 1 ] && [ ${#passed[@]} -gt 0 ]; then
  echo "bench.sh: --docs writes the table of a whole run: pass no benchmark flags with it" >&2
  exit 2
fi
source scripts/packages.sh
kivo_ensure_packages build tests tools || exit 1
kivo_ensure_packages bench ||
  echo "bench.sh: the bench packages are missing: the sd-bus rows are not measured" >&2
build=${KIVO_BENCH_BUILD:-build/bench}
runs=${KIVO_BENCH_RUNS:-3}
repetitions=${KIVO_BENCH_REPETITIONS:-5}
min_time=${KIVO_BENCH_MIN_TIME:-0.1}
arm_build=${KIVO_BENCH_ARM_BUILD:-build/bench-arm}
jobs=${KIVO_JOBS:-$(nproc 2>/dev/null || echo 2)}
latency_messages=${KIVO_BENCH_LATENCY_MESSAGES:-10000}
fills=${KIVO_BENCH_FILLS:-200}
idle_seconds=${KIVO_BENCH_IDLE_SECONDS:-10}
# The CPUs the measuring programs run on: the last four this shell may use, unless told.
cpus=${KIVO_BENCH_CPUS:-$(taskset -pc $$ 2>/dev/null | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }' | tail -n 4 | paste -sd, -)}
pin=()
[ "$cpus" = all ] || [ -z "$cpus" ] || pin=(taskset -c "$cpus")

# Everything the run makes besides the build (the private bus, the simulator's socket root, the
# figures of each run) lives here, and the processes it starts are stopped, also when it fails.
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo_bench.XXXXXX")
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# With --docs everything printed is also kept, for the page.
if [ "$docs" = 1 ]; then exec > >(tee "$work/output.txt"); fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIVO_WERROR=ON >/dev/null
targets=(kivo_bench kivo_footprint kivo_latency kivo_sysinfocache kivo_host_platform
  sysinfo-hal-sim sysinfo-monitor)
# kivo_bench_dbus exists only where pkg-config found libsystemd.
if grep -q '^KIVO_LIBSYSTEMD_FOUND:INTERNAL=1' "$build/CMakeCache.txt"; then targets+=(kivo_bench_dbus); fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null
binary="$build/bench/kivo_bench"
[ -x "$binary" ] || { echo "kivo_bench was not built (is libbenchmark-dev installed?)" >&2; exit 1; }

load() { cut -d' ' -f1-3 /proc/loadavg; }
model=$(lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
# What --docs writes is left out: an earlier run's table does not change what is measured.
git diff --quiet HEAD -- . ':!docs/benchmarks.md' ':!docs/latency.png' ':!docs/latency-results.json' \
  2>/dev/null || commit="$commit with uncommitted changes"
started_at=$(date -u '+%Y-%m-%d %H:%M:%S UTC')
load_before=$(load)

# ---- The runs ------------------------------------------------------------------------------------
# Each run writes its figures to $work/run<N>.txt, one "key value" line each: "<benchmark run
# name>:<metric>" for kivo_bench's medians (times in ns), the programs' own keys for the others; and
# "not_measured <key prefix> <reason>" or "failed <key prefix> <reason>" for what could not be
# measured, or failed.

# kivo_bench's JSON to such lines: the median of every benchmark's repetitions (the one
# repetition's figures when there is one), and the reason of every benchmark that stopped with an
# error.
bench_figures() {
  awk '
    function flush() {
      if (name != "" && field["error_occurred"] == "true") {
        why = field["error_message"]
        if (why ~ /^not measured: /) { sub(/^not measured: /, "", why); print "not_measured", run ":", why }
        else print "failed", run ":", why
      } else if (name != "" && (aggregate == "median" || (aggregate == "" && field["repetitions"] == 1))) {
        scale = unit[field["time_unit"]]
        for (k in field) {
          v = field[k]
          if (v !~ /^-?[0-9.]+([eE][-+]?[0-9]+)?$/) continue
          if (k == "real_time" || k == "cpu_time") v *= scale
          printf "%s:%s %.6g\n", run, k, v
        }
      }
      delete field; name = ""; run = ""; aggregate = ""
    }
    BEGIN { unit["ns"] = 1; unit["us"] = 1e3; unit["ms"] = 1e6; unit["s"] = 1e9 }
    /^ *"[a-z_A-Z0-9]+": / {
      line = $0
      sub(/^ *"/, "", line)
      key = line; sub(/".*/, "", key)
      val = line; sub(/^[^"]*": */, "", val); sub(/,$/, "", val); gsub(/"/, "", val)
      if (key == "name") { flush(); name = val; next }
      if (key == "run_name") { run = val; next }
      if (key == "aggregate_name") { aggregate = val; next }
      if (name != "") field[key] = val
    }
    END { flush() }' "$1"
}

# sd-bus through a private dbus-daemon of its own: appends the figures of kivo_bench_dbus to $1,
# or why there are none.
dbus_figures() {
  local out=$1 bus="$work/bus" address reason bus_pid
  if [ ! -x "$build/bench/kivo_bench_dbus" ]; then
    echo "not_measured dbus_ no libsystemd (libsystemd-dev, pkg-config): kivo_bench_dbus not built" >>"$out"
    return
  fi
  if ! command -v dbus-daemon >/dev/null 2>&1; then
    echo "not_measured dbus_ dbus-daemon is not installed" >>"$out"
    return
  fi
  rm -rf "$bus"
  mkdir -m 700 "$bus"
  cat >"$bus/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$bus/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  "${pin[@]}" dbus-daemon --config-file="$bus/bus.conf" --nofork --nopidfile --print-address=3 \
    3>"$bus/address" 2>"$bus/daemon.err" &
  bus_pid=$!
  started+=("$bus_pid")
  for _ in $(seq 50); do [ -s "$bus/address" ] || ! kill -0 "$bus_pid" 2>/dev/null && break; sleep 0.1; done
  address=$(head -n 1 "$bus/address" 2>/dev/null || true)
  if [ -z "$address" ]; then
    reason="dbus-daemon did not start: $(grep -v 'fd limit' "$bus/daemon.err" | head -n 1)"
    echo "not_measured dbus_ ${reason%: }" >>"$out"
  else
    "${pin[@]}" "$build/bench/kivo_bench_dbus" "$address" >"$bus/figures.txt" || true
    reason=$(sed -n 's/^dbus_error //p' "$bus/figures.txt" | head -n 1)
    if [ -n "$reason" ]; then echo "not_measured dbus_ sd-bus: $reason" >>"$out"; fi
    grep -v '^dbus_error ' "$bus/figures.txt" >>"$out" || true
  fi
  kill "$bus_pid" 2>/dev/null || true
  wait "$bus_pid" 2>/dev/null || true
}

echo "bench.sh: $runs runs, pinned to CPUs ${cpus:-all} (load average $load_before)" >&2
latency_json="$build/latency-results.json"
for run in $(seq "$runs"); do
  out="$work/run$run.txt"
  : >"$out"
  echo "bench.sh: run $run of $runs: kivo_bench" >&2
  json="$work/bench$run.json"
  "${pin[@]}" "$binary" --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
    --benchmark_display_aggregates_only=true --benchmark_out="$json" \
    --benchmark_out_format=json ${passed[@]+"${passed[@]}"} >/dev/null 2>"$work/bench$run.err" ||
    { echo "failed BM_ kivo_bench stopped: $(tail -n 1 "$work/bench$run.err")" >>"$out"; }
  bench_figures "$json" >>"$out" 2>/dev/null || true
  cp "$json" "$build/bench-results.json" 2>/dev/null || true
  echo "bench.sh: run $run of $runs: kivo_latency" >&2
  "${pin[@]}" "$build/bench/kivo_latency" "$latency_messages" "$fills" "$work/latency$run.json" \
    >>"$out" 2>"$work/latency$run.err" ||
    echo "(run $run: kivo_latency: $(tail -n 1 "$work/latency$run.err"))"
  cp "$work/latency$run.json" "$latency_json" 2>/dev/null || true
  echo "bench.sh: run $run of $runs: sd-bus" >&2
  dbus_figures "$out"
done
run_files=()
for run in $(seq "$runs"); do run_files+=("$work/run$run.txt"); done

# ---- The table -----------------------------------------------------------------------------------
# table ROWS: one row per line of ROWS, "label|key|floor key ("-": none)|op|target", the keys looked
# up in every run's figures. A row with a floor judges the median of the runs' ratios (figure /
# floor), one without the median of the figures; "spread" is the lowest and highest of the runs.
# op "<=": at most target; ">=": at least target (rows of rates, *_per_s, compare rates, so higher
# is better); "==": every run's figure equals target; "info": no target. A row whose key or floor
# key begins with a prefix that a run marked "not_measured" says so with the reason and no verdict;
# one that has no figure in any run (a lane that lost messages, a failed benchmark) is missed, and
# a benchmark left out by a filter says "not in this run". Adds the counts to $work/counts.txt.
table() {
  awk -v rows="$1" -v counts="$work/counts.txt" '
    function show(v, key) {
      if (key ~ /_per_s$/ || key ~ /items_per_second$/) return sprintf("%.0f/s", v)
      if (key ~ /_ns$/ || key ~ /:real_time$/) return (v >= 1e4) ? sprintf("%.1f us", v / 1e3) : sprintf("%.4g ns", v)
      return sprintf("%.4g", v)
    }
    # The median of the n values in a[1..n], sorted in place.
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    # Why the figures of key k are not there, from the runs marks; "" when nothing says.
    function reason(k,   p) {
      for (p in why) if (index(k, p) == 1) return why[p]
      return ""
    }
    FNR == 1 { file++ }
    $1 == "not_measured" || $1 == "failed" {
      r = $0; sub(/^[a-z_]+ [^ ]+ /, "", r)
      if ($1 == "not_measured") why[$2] = r; else broken[$2] = r
      next
    }
    NF >= 2 { value[file, $1] = $2 + 0; known[$1] = 1 }
    END {
      printf "%-56s %11s  %-34s %11s %7s %13s %7s  %s\n", "figure", "value", "compared with", "its value", "ratio", "spread", "target", "met"
      n = split(rows, lines, "\n"); met = 0; missed = 0; unmeasured = 0
      for (i = 1; i <= n; i++) {
        if (lines[i] == "") continue
        split(lines[i], c, "|")
        label = c[1]; key = c[2]; floor = c[3]; op = c[4]; target = c[5]
        shown = (op == "info") ? "" : op " " target
        m = 0; delete judged; delete fig; delete flo; equal = 1
        for (f = 1; f <= file; f++) {
          if (!((f, key) in value) || (floor != "-" && !((f, floor) in value))) continue
          fv = value[f, key]; lv = (floor == "-") ? 0 : value[f, floor]
          if (floor != "-" && lv == 0) continue
          m++; fig[m] = fv; flo[m] = lv; judged[m] = (floor == "-") ? fv : fv / lv
          if (fv != target + 0) equal = 0
        }
        if (m == 0) {
          r = reason(key); if (r == "" && floor != "-") r = reason(floor)
          if (r != "") {
            printf "%-56s %11s  %s\n", label, "-", "not measured: " r
            if (op != "info") unmeasured++
            continue
          }
          if (key ~ /^BM_/ && !(key in known) && !(key in broken)) {
            b = ""; for (p in broken) if (index(key, p) == 1) b = broken[p]
            if (b == "") { printf "%-56s %11s  %s\n", label, "-", "not in this run"; continue }
          }
          b = ""; for (p in broken) if (index(key, p) == 1 || index(floor, p) == 1) b = broken[p]
          verdict = (op == "info") ? "" : "NO"
          if (verdict == "NO") missed++
          printf "%-56s %11s  %-34s %11s %7s %13s %7s  %s\n", label, "none", (b == "") ? "(no figure: see the lines above)" : substr(b, 1, 34), "", "", "", shown, verdict
          continue
        }
        lo = judged[1]; hi = judged[1]
        for (f = 2; f <= m; f++) { if (judged[f] < lo) lo = judged[f]; if (judged[f] > hi) hi = judged[f] }
        fm = median(fig, m); lm = median(flo, m); jm = median(judged, m)
        ratio = (floor == "-") ? "" : sprintf("%.3f", jm)
        spread = (floor == "-" || m < 2) ? "" : sprintf("%.3f-%.3f", lo, hi)
        verdict = ""
        if (op == "<=") verdict = (jm <= target + 0) ? "yes" : "NO"
        if (op == ">=") verdict = (jm >= target + 0) ? "yes" : "NO"
        if (op == "==") verdict = (equal && m == file) ? "yes" : "NO"
        if (verdict == "yes") met++
        if (verdict == "NO") missed++
        fl = (floor == "-") ? "" : floor
        kr = key; sub(/:[^:]*$/, "", kr); fr = floor; sub(/:[^:]*$/, "", fr)
        if (floor != "-" && kr == fr) { fl = floor; sub(/.*:/, "", fl); fl = "same run: " fl }
        if (length(fl) > 34) fl = "..." substr(fl, length(fl) - 30)
        printf "%-56s %11s  %-34s %11s %7s %13s %7s  %s\n", substr(label, 1, 56), show(fm, key), fl, \
               (floor == "-") ? "" : show(lm, floor), ratio, spread, shown, verdict
      }
      printf "targets met: %d, missed: %d", met, missed
      if (unmeasured > 0) printf ", not measured: %d", unmeasured
      printf "\n"
      print met, missed, unmeasured >> counts
    }' "${@:2}"
}

# ---- The rows ------------------------------------------------------------------------------------
echo
echo "machine: $(uname -m), ${model:-unknown CPU}, $(nproc) CPUs online, pinned to ${cpus:-all}"
echo "commit $commit; $runs runs from $started_at; load average (1, 5, 15 min) before: $load_before"
echo "each run: kivo_bench $repetitions repetitions (medians), kivo_latency $latency_messages messages per lane and load, $fills handshakes per side"
echo
echo "the hot paths (kivo_bench)"
table "$(cat <<'ROWS'
floor: empty loop|BM_Floor_EmptyLoop:real_time|-|info|
floor: relaxed atomic load + compare|BM_Floor_AtomicLoadCompare:real_time|-|info|
floor: recursive mutex lock + field read|BM_Floor_LockRead:real_time|-|info|
floor: lock + 7-char string copy|BM_Floor_LockCopy/7:real_time|-|info|
floor: lock + 40-char string copy|BM_Floor_LockCopy/40:real_time|-|info|
refused log line, loops side by side|BM_Log_RefusedSideBySide:refused_ns|BM_Log_RefusedSideBySide:loop_ns|<=|1.5
(side by side) atomic floor vs loop|BM_Log_RefusedSideBySide:atomic_ns|BM_Log_RefusedSideBySide:loop_ns|info|
(side by side) refused vs atomic floor|BM_Log_RefusedSideBySide:refused_ns|BM_Log_RefusedSideBySide:atomic_ns|info|
refused log line, separate benchmarks|BM_Log_Refused:real_time|BM_Floor_EmptyLoop:real_time|info|
refused log line vs atomic floor|BM_Log_Refused:real_time|BM_Floor_AtomicLoadCompare:real_time|info|
refused log line: hook calls|BM_Log_Refused:hook_calls|-|==|0
refused log line: allocations/line|BM_Log_Refused:allocs_per_line|-|==|0
written log line, both sinks|BM_Log_Written:real_time|-|info|
written log line: allocations/line|BM_Log_Written:allocs_per_line|-|==|0
written log line, system log only|BM_Log_WrittenSystemLogOnly:real_time|-|info|
written, system log only: allocs/line|BM_Log_WrittenSystemLogOnly:allocs_per_line|-|==|0
isConnected, side by side|BM_Get_SideBySide/isConnected/2:getter_ns|BM_Get_SideBySide/isConnected/2:floor_ns|<=|1.25
isGpsUnlocked, side by side|BM_Get_SideBySide/isGpsUnlocked/2:getter_ns|BM_Get_SideBySide/isGpsUnlocked/2:floor_ns|<=|1.25
isWifiConnected, side by side|BM_Get_SideBySide/isWifiConnected/2:getter_ns|BM_Get_SideBySide/isWifiConnected/2:floor_ns|<=|1.25
getPyraThrottleStatus, side by side|BM_Get_SideBySide/getPyraThrottleStatus/2:getter_ns|BM_Get_SideBySide/getPyraThrottleStatus/2:floor_ns|<=|1.25
isDgnssSourceStopped, side by side|BM_Get_SideBySide/isDgnssSourceStopped/2:getter_ns|BM_Get_SideBySide/isDgnssSourceStopped/2:floor_ns|<=|1.25
getActiveHandle (64-bit), none connected, side by side|BM_Get_SideBySide/getActiveHandle/0:getter_ns|BM_Get_SideBySide/getActiveHandle/0:floor_ns|<=|2
getActiveHandle (64-bit), wifi, side by side|BM_Get_SideBySide/getActiveHandle/2:getter_ns|BM_Get_SideBySide/getActiveHandle/2:floor_ns|<=|2
getActiveHandle (64-bit), mobile, side by side|BM_Get_SideBySide/getActiveHandle/1:getter_ns|BM_Get_SideBySide/getActiveHandle/1:floor_ns|<=|2
(separate) isConnected|BM_Get/isConnected/2:real_time|BM_Floor_LockRead:real_time|info|
(separate) isGpsUnlocked|BM_Get/isGpsUnlocked/2:real_time|BM_Floor_LockRead:real_time|info|
(separate) isWifiConnected|BM_Get/isWifiConnected/2:real_time|BM_Floor_LockRead:real_time|info|
(separate) getPyraThrottleStatus|BM_Get/getPyraThrottleStatus/2:real_time|BM_Floor_LockRead:real_time|info|
(separate) isDgnssSourceStopped|BM_Get/isDgnssSourceStopped/2:real_time|BM_Floor_LockRead:real_time|info|
(separate) getActiveHandle, none connected|BM_Get/getActiveHandle/0:real_time|BM_Floor_LockRead:real_time|info|
(separate) getActiveHandle, wifi|BM_Get/getActiveHandle/2:real_time|BM_Floor_LockRead:real_time|info|
(separate) getActiveHandle, mobile|BM_Get/getActiveHandle/1:real_time|BM_Floor_LockRead:real_time|info|
getMccMnc (7 chars), side by side|BM_GetString_SideBySide/getMccMnc/7:getter_ns|BM_GetString_SideBySide/getMccMnc/7:floor_ns|<=|1.2
getTac (7 chars), side by side|BM_GetString_SideBySide/getTac/7:getter_ns|BM_GetString_SideBySide/getTac/7:floor_ns|<=|1.2
getNtripParams (40 chars), side by side|BM_GetString_SideBySide/getNtripParams/40:getter_ns|BM_GetString_SideBySide/getNtripParams/40:floor_ns|<=|1.2
getDgnssNmea (40 chars), side by side|BM_GetString_SideBySide/getDgnssNmea/40:getter_ns|BM_GetString_SideBySide/getDgnssNmea/40:floor_ns|<=|1.2
(separate) getMccMnc (7 chars)|BM_GetString/getMccMnc/7:real_time|BM_Floor_LockCopy/7:real_time|info|
(separate) getTac (7 chars)|BM_GetString/getTac/7:real_time|BM_Floor_LockCopy/7:real_time|info|
(separate) getNtripParams (40 chars)|BM_GetString/getNtripParams/40:real_time|BM_Floor_LockCopy/40:real_time|info|
(separate) getDgnssNmea (40 chars)|BM_GetString/getDgnssNmea/40:real_time|BM_Floor_LockCopy/40:real_time|info|
contention 1 reader: reader ns/op|BM_Contention/readers:1/iterations:4/real_time:cache_reader_ns|BM_Contention/readers:1/iterations:4/real_time:bare_reader_ns|<=|1.2
contention 4 readers: reader ns/op|BM_Contention/readers:4/iterations:4/real_time:cache_reader_ns|BM_Contention/readers:4/iterations:4/real_time:bare_reader_ns|<=|1.2
contention 8 readers: reader ns/op|BM_Contention/readers:8/iterations:4/real_time:cache_reader_ns|BM_Contention/readers:8/iterations:4/real_time:bare_reader_ns|<=|1.2
contention 1 reader: writer vs reader|BM_Contention/readers:1/iterations:4/real_time:cache_writer_ns|BM_Contention/readers:1/iterations:4/real_time:cache_reader_ns|<=|2
contention 4 readers: writer vs reader|BM_Contention/readers:4/iterations:4/real_time:cache_writer_ns|BM_Contention/readers:4/iterations:4/real_time:cache_reader_ns|<=|2
contention 8 readers: writer vs reader|BM_Contention/readers:8/iterations:4/real_time:cache_writer_ns|BM_Contention/readers:8/iterations:4/real_time:cache_reader_ns|<=|2
(bare mutex) 8 readers: writer vs reader|BM_Contention/readers:8/iterations:4/real_time:bare_writer_ns|BM_Contention/readers:8/iterations:4/real_time:bare_reader_ns|info|
onReceive connection|BM_OnReceive/connection:real_time|BM_Floor_RawDatagram/connection:real_time|info|
onReceive gpslock|BM_OnReceive/gpslock:real_time|BM_Floor_RawDatagram/gpslock:real_time|info|
onReceive mncmcc|BM_OnReceive/mncmcc:real_time|BM_Floor_RawDatagram/mncmcc:real_time|info|
onReceive tac|BM_OnReceive/tac:real_time|BM_Floor_RawDatagram/tac:real_time|info|
onReceive pyrathrottle|BM_OnReceive/pyrathrottle:real_time|BM_Floor_RawDatagram/pyrathrottle:real_time|info|
onReceive halinit (request to the timer)|BM_OnReceive/halinit:real_time|BM_Floor_RawDatagram/halinit:real_time|info|
onReceive respondStatus (complete)|BM_OnReceive/respondStatus:real_time|BM_Floor_RawDatagram/respondStatus:real_time|<=|0.3
onReceive stopDgnssSource|BM_OnReceive/stopDgnssSource:real_time|BM_Floor_RawDatagram/stopDgnssSource:real_time|info|
onReceive startDgnssSource|BM_OnReceive/startDgnssSource:real_time|BM_Floor_RawDatagram/startDgnssSource:real_time|info|
onReceive updateDgnssServerNmea|BM_OnReceive/updateDgnssServerNmea:real_time|BM_Floor_RawDatagram/updateDgnssServerNmea:real_time|info|
onReceive unknown keyword|BM_OnReceive/unknown:real_time|BM_Floor_RawDatagram/unknown:real_time|info|
allocs/msg: gpslock|BM_OnReceive/gpslock:allocs_per_msg|-|==|0
allocs/msg: pyrathrottle|BM_OnReceive/pyrathrottle:allocs_per_msg|-|==|0
allocs/msg: stopDgnssSource|BM_OnReceive/stopDgnssSource:allocs_per_msg|-|==|0
allocs/msg: unknown keyword|BM_OnReceive/unknown:allocs_per_msg|-|==|0
allocs/msg: connection|BM_OnReceive/connection:allocs_per_msg|-|==|0
allocs/msg: mncmcc (cache stores 1 text)|BM_OnReceive/mncmcc:allocs_per_msg|-|<=|1
allocs/msg: tac (cache stores 1 text)|BM_OnReceive/tac:allocs_per_msg|-|<=|1
allocs/msg: startDgnssSource (1 text)|BM_OnReceive/startDgnssSource:allocs_per_msg|-|<=|1
allocs/msg: updateDgnssServerNmea (1 text)|BM_OnReceive/updateDgnssServerNmea:allocs_per_msg|-|<=|1
allocs/msg: respondStatus (2 texts)|BM_OnReceive/respondStatus:allocs_per_msg|-|<=|2
allocs/msg: halinit (request to the timer)|BM_OnReceive/halinit:allocs_per_msg|-|info|
end to end: allocs/msg, delivering thread|BM_EndToEnd_SideBySide/pinned:0/real_time:allocs_per_msg|-|==|0
host sender vs raw connected send, side by side|BM_Send_SideBySide/real_time:host_per_s|BM_Send_SideBySide/real_time:connected_per_s|>=|0.95
(side by side) host sender vs send by path|BM_Send_SideBySide/real_time:host_per_s|BM_Send_SideBySide/real_time:by_path_per_s|info|
(side by side) raw connected vs send by path|BM_Send_SideBySide/real_time:connected_per_s|BM_Send_SideBySide/real_time:by_path_per_s|info|
(side by side) host sender vs raw send w/ time-out|BM_Send_SideBySide/real_time:host_per_s|BM_Send_SideBySide/real_time:timed_connected_per_s|info|
(side by side) raw send w/ time-out vs raw connected|BM_Send_SideBySide/real_time:timed_connected_per_s|BM_Send_SideBySide/real_time:connected_per_s|info|
(separate) host sender vs raw connected send|BM_Send_HostConnected/real_time:items_per_second|BM_Send_RawConnected/real_time:items_per_second|info|
(separate) host sender vs by path|BM_Send_HostConnected/real_time:items_per_second|BM_Send_RawByPath/real_time:items_per_second|info|
request round trip p50, vs a raw round trip|BM_RequestLatency_Channel/real_time:p50_ns|BM_RequestLatency_Raw/real_time:p50_ns|info|
request round trip p99, vs a raw round trip|BM_RequestLatency_Channel/real_time:p99_ns|BM_RequestLatency_Raw/real_time:p99_ns|info|
sender uid lookup, 50,000 entries vs 1|BM_SenderUidAllowed/entries:50000:real_time|BM_SenderUidAllowed/entries:1:real_time|<=|3
inbound, 50,000-entry allow-list vs 1 entry, side by side|BM_Inbound_AllowList_SideBySide/real_time:many_per_s|BM_Inbound_AllowList_SideBySide/real_time:one_per_s|>=|0.8
(side by side) 1-entry allow-list vs none|BM_Inbound_AllowList_SideBySide/real_time:one_per_s|BM_Inbound_AllowList_SideBySide/real_time:none_per_s|info|
ROWS
)" "${run_files[@]}"

inbound=BM_Inbound_SideBySide
at=min_time:0.300/real_time  # the benchmark sets its own minimum time
echo
echo "the inbound path beside a recvmmsg loop of 64 slots, SO_PASSCRED, SCHED_BATCH (kivo_bench)"
table "$(cat <<ROWS
receiver-bound (2 senders), msgs/s|$inbound/senders:2/bytes:0/$at:channel_per_s|$inbound/senders:2/bytes:0/$at:floor_per_s|>=|1.0
receiver-bound: receiver CPU per message|$inbound/senders:2/bytes:0/$at:channel_cpu_ns|$inbound/senders:2/bytes:0/$at:floor_cpu_ns|<=|1.1
sender-bound (1 sender), msgs/s|$inbound/senders:1/bytes:0/$at:channel_per_s|$inbound/senders:1/bytes:0/$at:floor_per_s|>=|1.0
sender-bound: receiver CPU per message|$inbound/senders:1/bytes:0/$at:channel_cpu_ns|$inbound/senders:1/bytes:0/$at:floor_cpu_ns|info|
4 KiB messages, receiver-bound: receiver CPU per message|$inbound/senders:2/bytes:4096/$at:channel_cpu_ns|$inbound/senders:2/bytes:4096/$at:floor_cpu_ns|<=|1.1
4 KiB messages, receiver-bound, msgs/s|$inbound/senders:2/bytes:4096/$at:channel_per_s|$inbound/senders:2/bytes:4096/$at:floor_per_s|info|
(bound) the floor at the receiver's batch of 2, msgs/s|$inbound/senders:2/bytes:0/$at:small_batch_per_s|$inbound/senders:2/bytes:0/$at:floor_per_s|info|
(bound) the floor at a batch of 2: CPU per message|$inbound/senders:2/bytes:0/$at:small_batch_cpu_ns|$inbound/senders:2/bytes:0/$at:floor_cpu_ns|info|
(bound) host receiver, counting only, vs batch of 2|$inbound/senders:2/bytes:0/$at:host_receiver_per_s|$inbound/senders:2/bytes:0/$at:small_batch_per_s|info|
(bound) channel vs host receiver, counting only|$inbound/senders:2/bytes:0/$at:channel_per_s|$inbound/senders:2/bytes:0/$at:host_receiver_per_s|info|
(bound) channel vs host receiver: CPU per message|$inbound/senders:2/bytes:0/$at:channel_cpu_ns|$inbound/senders:2/bytes:0/$at:host_receiver_cpu_ns|info|
(bound) 4 KiB: the floor at a batch of 2: CPU|$inbound/senders:2/bytes:4096/$at:small_batch_cpu_ns|$inbound/senders:2/bytes:4096/$at:floor_cpu_ns|info|
(bound) 4 KiB: channel vs host receiver: CPU|$inbound/senders:2/bytes:4096/$at:channel_cpu_ns|$inbound/senders:2/bytes:4096/$at:host_receiver_cpu_ns|info|
(floor) datagrams per receive call, receiver-bound|$inbound/senders:2/bytes:0/$at:floor_per_call|-|info|
end to end (host sender, mix), vs a recv(2) loop|BM_EndToEnd_SideBySide/pinned:0/real_time:channel_per_s|BM_EndToEnd_SideBySide/pinned:0/real_time:raw_per_s|info|
(side by side) raw sender -> channel|BM_EndToEnd_SideBySide/pinned:0/real_time:raw_to_channel_per_s|BM_EndToEnd_SideBySide/pinned:0/real_time:raw_per_s|info|
(side by side) host sender -> raw receiver|BM_EndToEnd_SideBySide/pinned:0/real_time:host_to_raw_per_s|BM_EndToEnd_SideBySide/pinned:0/real_time:raw_per_s|info|
end to end pinned to 1 CPU, vs a recv(2) loop|BM_EndToEnd_SideBySide/pinned:1/real_time:channel_per_s|BM_EndToEnd_SideBySide/pinned:1/real_time:raw_per_s|info|
(separate) end to end, msgs/s|BM_EndToEnd_Channel/pinned:0/sender:0/real_time:items_per_second|BM_EndToEnd_RawDatagram/pinned:0/sender:1/real_time:items_per_second|info|
(separate) end to end pinned to 1 CPU|BM_EndToEnd_Channel/pinned:1/sender:0/real_time:items_per_second|BM_EndToEnd_RawDatagram/pinned:1/sender:1/real_time:items_per_second|info|
ROWS
)" "${run_files[@]}"

echo
echo "what a client feels (kivo_latency): delivery at 1,000/s per lane beside a recvmsg(2) loop with credentials under SCHED_BATCH; a filled cache beside raw sockets"
latency_rows=""
for load in idle flood; do
  latency_rows+="delivery $load: messages lost (channel)|channel_${load}_lost|-|==|0
delivery $load: messages lost (raw loop)|raw_${load}_lost|-|==|0
delivery $load: send to callback p50|channel_${load}_p50_ns|raw_${load}_p50_ns|<=|1.1
delivery $load: send to callback p99|channel_${load}_p99_ns|raw_${load}_p99_ns|<=|1.2
delivery $load: send to callback p99.9|channel_${load}_p999_ns|raw_${load}_p999_ns|info|
delivery $load: send to callback, largest|channel_${load}_max_ns|raw_${load}_max_ns|info|
"
done
table "${latency_rows}subscribeClient to a filled cache, p50, vs raw|fill_channel_p50_ns|fill_raw_p50_ns|<=|2.0
subscribeClient to a filled cache, p99, vs raw|fill_channel_p99_ns|fill_raw_p99_ns|info|
(part) the platform's bind + raw request, p50, vs raw|fill_platform_bind_p50_ns|fill_raw_p50_ns|info|
receiver made ready, p50, vs raw socket+bind+thread|ready_platform_p50_ns|ready_raw_p50_ns|<=|2.0
receiver made ready, p99, vs raw|ready_platform_p99_ns|ready_raw_p99_ns|info|
(part) 0 ms timer, start to callback, p50|timer_zero_p50_ns|-|info|
(part) a fresh host sender's first send, p50, vs raw|first_send_host_p50_ns|first_send_raw_p50_ns|info|
(bound) ready + timer + sender + raw trip, vs raw fill|fill_design_least_p50_ns|fill_raw_p50_ns|info|" "${run_files[@]}"
if [ -s "$latency_json" ] && command -v gnuplot >/dev/null 2>&1; then
  scripts/plot-latency.sh "$latency_json" "$build/latency.png" >/dev/null &&
    echo "(histograms of the last run: $build/latency.png)"
fi

echo
echo "sd-bus through a private dbus-daemon (kivo_bench_dbus): signals of the mix's texts, an unprivileged method"
table "sd-bus signals, lost|dbus_signals_lost|-|==|0
sd-bus signals: payload bytes, mean|dbus_signal_bytes|-|info|
end to end (host sender, mix) vs sd-bus signals|BM_EndToEnd_SideBySide/pinned:0/real_time:channel_per_s|dbus_signals_per_s|>=|4
request round trip p50 vs sd-bus method call p50|BM_RequestLatency_Channel/real_time:p50_ns|dbus_call_p50_ns|<=|0.4
request round trip p99 vs sd-bus method call p99|BM_RequestLatency_Channel/real_time:p99_ns|dbus_call_p99_ns|info|
(bound) raw round trip p50 vs sd-bus method call p50|BM_RequestLatency_Raw/real_time:p50_ns|dbus_call_p50_ns|info|" \
  "${run_files[@]}"

# ---- Once: the footprint, the text size, idle ----------------------------------------------------
echo
echo "footprint (a fresh process; KiB of resident memory, threads, allocations)"
footprint="$work/footprint.txt"
KIVO_FOOTPRINT_IDLE_SECONDS=$idle_seconds "${pin[@]}" "$build/bench/kivo_footprint" >"$footprint"
awk '
  { v[$1] = $2 }
  END {
    printf "%-58s %10s\n", "figure", "value"
    printf "%-58s %10s\n", "resident memory of the process before the library (KiB)", v["rss_before_kib"]
    printf "%-58s %10s\n", "resident memory added by getSysInfoCache() (KiB)", v["rss_cache_added_kib"]
    printf "%-58s %10s\n", "resident added once subscribed, handshake sent (KiB)", v["rss_subscribed_added_kib"]
    printf "%-58s %10s\n", "resident added after " v["stream_messages"] " messages of the mix (KiB)", v["rss_after_stream_added_kib"]
    printf "%-58s %10s\n", "anonymous memory added by getSysInfoCache() (KiB)", v["anonymous_cache_added_kib"]
    printf "%-58s %10s\n", "anonymous memory added once subscribed (KiB)", v["anonymous_subscribed_added_kib"]
    printf "%-58s %10s\n", "anonymous memory added after the stream (KiB)", v["anonymous_after_stream_added_kib"]
    printf "%-58s %10s\n", "threads started by getSysInfoCache()", v["threads_started_by_cache"]
    printf "%-58s %10s\n", "threads started by subscribeClient (host platform)", v["threads_started_by_subscription"]
    printf "%-58s %10s\n", "threads added after the stream", v["threads_after_stream"]
    printf "%-58s %10s\n", "allocations per message, delivering thread, whole stream", v["delivering_thread_allocs_per_msg"]
  }' "$footprint"

# Text size (code and read-only data, as size(1) counts it) of the two libraries.
text_size() { "$1" "$2" | awk 'NR == 2 { print $1 }'; }
printf "%-58s %10s\n" "text of libkivo_sysinfocache.so, x86-64 (bytes)" \
  "$(text_size size "$build/libkivo_sysinfocache.so")"
printf "%-58s %10s\n" "text of libkivo_host_platform.so, x86-64 (bytes)" \
  "$(text_size size "$build/host_platform/libkivo_host_platform.so")"
if command -v arm-linux-gnueabihf-g++ >/dev/null 2>&1; then
  cmake -S . -B "$arm_build" -DCMAKE_BUILD_TYPE=Release -DKIVO_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/armv7-linux-gnueabihf.cmake" \
    -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_TOOLS=OFF -DKIVO_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$arm_build" -j "$jobs" --target kivo_sysinfocache kivo_host_platform >/dev/null
  printf "%-58s %10s\n" "text of libkivo_sysinfocache.so, ARMv7 (bytes)" \
    "$(text_size arm-linux-gnueabihf-size "$arm_build/libkivo_sysinfocache.so")"
  printf "%-58s %10s\n" "text of libkivo_host_platform.so, ARMv7 (bytes)" \
    "$(text_size arm-linux-gnueabihf-size "$arm_build/host_platform/libkivo_host_platform.so")"
else
  echo "(no ARM cross compiler, arm-linux-gnueabihf-g++: the ARMv7 text size is not measured)"
fi

# The context switches so far of every thread of process $1 (voluntary and not).
context_switches() {
  { cat /proc/"$1"/task/*/status 2>/dev/null || true; } |
    awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

# The simulator and a subscribed monitor, idle.
echo
echo "idle after the handshake, ${idle_seconds} s: context switches per second (all threads)"
idle="$work/idle.txt"
: >"$idle"
mkdir -m 700 "$work/sockets"
export KIVO_HOST_SOCKET_ROOT="$work/sockets"
"${pin[@]}" "$build/tools/sysinfo-hal-sim" --no-stdin --timeout $((idle_seconds + 30)) >/dev/null 2>"$work/sim.err" &
sim=$!; started+=("$sim")
sleep 0.5
"${pin[@]}" "$build/tools/sysinfo-monitor" --timeout $((idle_seconds + 25)) >/dev/null 2>"$work/monitor.err" &
monitor=$!; started+=("$monitor")
# The handshake ends at once (the simulator answers the status request); then nothing is sent.
sleep 3
if kill -0 "$sim" 2>/dev/null && kill -0 "$monitor" 2>/dev/null; then
  sim_before=$(context_switches "$sim"); monitor_before=$(context_switches "$monitor")
  sleep "$idle_seconds"
  awk -v s=$(($(context_switches "$sim") - sim_before)) -v m=$(($(context_switches "$monitor") - monitor_before)) \
    -v t="$idle_seconds" 'BEGIN { printf "simulator_switches_per_s %.6g\nmonitor_switches_per_s %.6g\n", s / t, m / t }' >>"$idle"
else
  echo "(the simulator or the monitor stopped early:" $(cat "$work/sim.err" "$work/monitor.err") ")"
fi
kill "$sim" "$monitor" 2>/dev/null || true
wait "$sim" "$monitor" 2>/dev/null || true
unset KIVO_HOST_SOCKET_ROOT
cat "$footprint" "$idle" >"$work/once.txt"
table "subscribed client (kivo_footprint), library threads|idle_context_switches_per_s|-|==|0
sysinfo-hal-sim (simulator), whole process|simulator_switches_per_s|-|==|0
sysinfo-monitor (a subscribed client), whole process|monitor_switches_per_s|-|info|" "$work/once.txt"

load_after=$(load)
finished_at=$(date -u '+%Y-%m-%d %H:%M:%S UTC')
echo
echo "load average (1, 5, 15 min) after: $load_after; finished $finished_at"
missed=$(awk '{ missed += $2 } END { print missed + 0 }' "$work/counts.txt")
awk '{ met += $1; missed += $2; unmeasured += $3 }
     END { printf "all targets of the run: met %d, missed %d", met, missed
           if (unmeasured > 0) printf ", not measured %d", unmeasured
           printf "\n" }' "$work/counts.txt"

# ---- --docs: the page's table and plot -----------------------------------------------------------
if [ "$docs" = 1 ]; then
  page=docs/benchmarks.md
  sleep 0.2  # lets tee write the last lines
  {
    echo "One run of \`scripts/bench.sh --docs\`, $started_at to $finished_at, commit $commit, on"
    echo "$(uname -m), ${model:-unknown CPU}, $(nproc) CPUs, the programs pinned to CPUs ${cpus:-all};"
    echo "load average (1, 5, 15 minutes) $load_before before and $load_after after."
    echo
    echo '```'
    grep -v '^(histograms of the last run' "$work/output.txt"
    echo '```'
  } >"$work/table.md"
  awk -v table="$work/table.md" '
    /^<!-- bench.sh --docs: table start -->$/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /^<!-- bench.sh --docs: table end -->$/ { skip = 0 }
    !skip' "$page" >"$work/page.md"
  if grep -q '^<!-- bench.sh --docs: table end -->$' "$work/page.md"; then
    cp "$work/page.md" "$page"
    echo "(the table of $page rewritten)"
  else
    echo "bench.sh: $page has no table markers: not rewritten" >&2
  fi
  if [ -s "$latency_json" ]; then
    cp "$latency_json" docs/latency-results.json
    scripts/plot-latency.sh docs/latency-results.json docs/latency.png >/dev/null &&
      echo "(docs/latency.png drawn from the last run of kivo_latency)"
  fi
fi
if [ "$check" = 1 ] && [ "$missed" -gt 0 ]; then exit 1; fi
exit 0
