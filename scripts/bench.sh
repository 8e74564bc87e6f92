#!/usr/bin/env bash
# Builds and runs the benchmark suite (bench/, Google Benchmark) and prints every figure beside the
# floor it is compared with: the median of the repetitions of each, their ratio and its target.
# Floors and figures come from the same binary and the same run, so the ratios hold on a noisy
# machine. The post-processing is awk (no python); what it needs it installs first (see below).
#
#   scripts/bench.sh                     the whole suite, 5 repetitions (about four minutes)
#   scripts/bench.sh --benchmark_filter=REGEX   only some benchmarks (other flags pass through too)
#
#   KIVO_BENCH_REPETITIONS (5)  repetitions of each benchmark
#   KIVO_BENCH_MIN_TIME (0.1)   seconds each repetition runs at least
#   KIVO_BENCH_BUILD (build/bench)  build folder (Release, warnings as errors)
#   KIVO_BENCH_ARM_BUILD (build/bench-arm)  ARMv7 build folder, for the library's text size there
#
# After the table come:
# - the footprint: what a subscribed client adds to a fresh process (resident memory, threads,
#   allocations per message of the delivering thread, context switches per second idle after the
#   handshake; bench/footprint_main.cc), the simulator's and a monitor's context switches idle, and
#   the text size of the libraries on x86-64 and, when the ARM cross compiler is installed, ARMv7;
# - what a client feels (bench/latency_main.cc): delivery latency at a steady rate, idle and under
#   a flood, and the time to a filled cache, each beside raw sockets;
# - the usual alternative (bench/dbus_main.cc): sd-bus signals and method calls through a private
#   dbus-daemon started for the run (its own configuration and socket in a private temporary
#   folder, stopped at the end), beside the end-to-end rate and the request round trip above.
#
#   KIVO_BENCH_LATENCY_MESSAGES (10000)  timed messages per lane and load (1,000 a second each)
#   KIVO_BENCH_FILLS (200)               handshakes per side for the time to a filled cache
#   KIVO_BENCH_IDLE_SECONDS (10)         idle window of the context-switch figures
#
# Installs what it needs first (scripts/packages.txt: build, tests and tools; bench for the sd-bus
# rows and the plot, which are left out, saying why, when it cannot be installed).
# The JSON of the run (every repetition) is kept as $KIVO_BENCH_BUILD/bench-results.json, the
# latencies' as $KIVO_BENCH_BUILD/latency-results.json (scripts/plot-latency.sh draws them).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
kivo_ensure_packages build tests tools || exit 1
kivo_ensure_packages bench ||
  echo "bench.sh: the bench packages are missing: the sd-bus rows are not measured" >&2
build=${KIVO_BENCH_BUILD:-build/bench}
repetitions=${KIVO_BENCH_REPETITIONS:-5}
min_time=${KIVO_BENCH_MIN_TIME:-0.1}
arm_build=${KIVO_BENCH_ARM_BUILD:-build/bench-arm}
jobs=${KIVO_JOBS:-$(nproc 2>/dev/null || echo 2)}  # KIVO_JOBS: parallel jobs
latency_messages=${KIVO_BENCH_LATENCY_MESSAGES:-10000}
fills=${KIVO_BENCH_FILLS:-200}
idle_seconds=${KIVO_BENCH_IDLE_SECONDS:-10}

# Everything the run makes besides the build (the private bus, the simulator's socket root) lives
# here, and the processes it starts are stopped, also when the run fails.
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo_bench.XXXXXX")
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIVO_WERROR=ON >/dev/null
targets=(kivo_bench kivo_footprint kivo_latency kivo_sysinfocache kivo_host_platform
  sysinfo-hal-sim sysinfo-monitor)
# kivo_bench_dbus exists only where pkg-config found libsystemd.
if grep -q '^KIVO_LIBSYSTEMD_FOUND:INTERNAL=1' "$build/CMakeCache.txt"; then targets+=(kivo_bench_dbus); fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null
binary="$build/bench/kivo_bench"
[ -x "$binary" ] || { echo "kivo_bench was not built (is libbenchmark-dev installed?)" >&2; exit 1; }

json="$build/bench-results.json"
"$binary" --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
  --benchmark_display_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json \
  "$@" >&2

model=$(lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)
echo
echo "machine: $(uname -m), ${model:-unknown CPU}, $(nproc) CPUs online; $repetitions repetitions, medians"
echo

# Each row: label | figure run | figure metric | floor run ("-": none) | floor metric | op | target
# op "<=": figure/floor at most target; ">=": at least target (rows of rates, "items_per_second" or
# "*_per_s", compare rates); without a floor both compare the figure itself; "==": the figure
# itself equals target; "info": no target. real_time is in nanoseconds.
rows=$(cat <<'EOF'
floor: empty loop|BM_Floor_EmptyLoop|real_time|-|-|info|
floor: relaxed atomic load + compare|BM_Floor_AtomicLoadCompare|real_time|-|-|info|
floor: recursive mutex lock + field read|BM_Floor_LockRead|real_time|-|-|info|
floor: lock + 7-char string copy|BM_Floor_LockCopy/7|real_time|-|-|info|
floor: lock + 40-char string copy|BM_Floor_LockCopy/40|real_time|-|-|info|
refused log line, loops side by side|BM_Log_RefusedSideBySide|refused_ns|BM_Log_RefusedSideBySide|loop_ns|<=|1.5
(side by side) atomic floor vs loop|BM_Log_RefusedSideBySide|atomic_ns|BM_Log_RefusedSideBySide|loop_ns|info|
(side by side) refused vs atomic floor|BM_Log_RefusedSideBySide|refused_ns|BM_Log_RefusedSideBySide|atomic_ns|info|
refused log line, separate benchmarks|BM_Log_Refused|real_time|BM_Floor_EmptyLoop|real_time|info|
refused log line vs atomic floor|BM_Log_Refused|real_time|BM_Floor_AtomicLoadCompare|real_time|info|
refused log line: hook calls|BM_Log_Refused|hook_calls|-|-|==|0
refused log line: allocations/line|BM_Log_Refused|allocs_per_line|-|-|==|0
written log line, both sinks|BM_Log_Written|real_time|-|-|info|
written log line: allocations/line|BM_Log_Written|allocs_per_line|-|-|==|0
written log line, system log only|BM_Log_WrittenSystemLogOnly|real_time|-|-|info|
written, system log only: allocs/line|BM_Log_WrittenSystemLogOnly|allocs_per_line|-|-|==|0
isConnected, side by side|BM_Get_SideBySide/isConnected/2|getter_ns|BM_Get_SideBySide/isConnected/2|floor_ns|<=|1.25
isGpsUnlocked, side by side|BM_Get_SideBySide/isGpsUnlocked/2|getter_ns|BM_Get_SideBySide/isGpsUnlocked/2|floor_ns|<=|1.25
isWifiConnected, side by side|BM_Get_SideBySide/isWifiConnected/2|getter_ns|BM_Get_SideBySide/isWifiConnected/2|floor_ns|<=|1.25
getPyraThrottleStatus, side by side|BM_Get_SideBySide/getPyraThrottleStatus/2|getter_ns|BM_Get_SideBySide/getPyraThrottleStatus/2|floor_ns|<=|1.25
isDgnssSourceStopped, side by side|BM_Get_SideBySide/isDgnssSourceStopped/2|getter_ns|BM_Get_SideBySide/isDgnssSourceStopped/2|floor_ns|<=|1.25
getActiveHandle (64-bit), none connected, side by side|BM_Get_SideBySide/getActiveHandle/0|getter_ns|BM_Get_SideBySide/getActiveHandle/0|floor_ns|<=|2
getActiveHandle (64-bit), wifi, side by side|BM_Get_SideBySide/getActiveHandle/2|getter_ns|BM_Get_SideBySide/getActiveHandle/2|floor_ns|<=|2
getActiveHandle (64-bit), mobile, side by side|BM_Get_SideBySide/getActiveHandle/1|getter_ns|BM_Get_SideBySide/getActiveHandle/1|floor_ns|<=|2
(separate) isConnected|BM_Get/isConnected/2|real_time|BM_Floor_LockRead|real_time|info|
(separate) isGpsUnlocked|BM_Get/isGpsUnlocked/2|real_time|BM_Floor_LockRead|real_time|info|
(separate) isWifiConnected|BM_Get/isWifiConnected/2|real_time|BM_Floor_LockRead|real_time|info|
(separate) getPyraThrottleStatus|BM_Get/getPyraThrottleStatus/2|real_time|BM_Floor_LockRead|real_time|info|
(separate) isDgnssSourceStopped|BM_Get/isDgnssSourceStopped/2|real_time|BM_Floor_LockRead|real_time|info|
(separate) getActiveHandle, none connected|BM_Get/getActiveHandle/0|real_time|BM_Floor_LockRead|real_time|info|
(separate) getActiveHandle, wifi|BM_Get/getActiveHandle/2|real_time|BM_Floor_LockRead|real_time|info|
(separate) getActiveHandle, mobile|BM_Get/getActiveHandle/1|real_time|BM_Floor_LockRead|real_time|info|
getMccMnc (7 chars), side by side|BM_GetString_SideBySide/getMccMnc/7|getter_ns|BM_GetString_SideBySide/getMccMnc/7|floor_ns|<=|1.2
getTac (7 chars), side by side|BM_GetString_SideBySide/getTac/7|getter_ns|BM_GetString_SideBySide/getTac/7|floor_ns|<=|1.2
getNtripParams (40 chars), side by side|BM_GetString_SideBySide/getNtripParams/40|getter_ns|BM_GetString_SideBySide/getNtripParams/40|floor_ns|<=|1.2
getDgnssNmea (40 chars), side by side|BM_GetString_SideBySide/getDgnssNmea/40|getter_ns|BM_GetString_SideBySide/getDgnssNmea/40|floor_ns|<=|1.2
(separate) getMccMnc (7 chars)|BM_GetString/getMccMnc/7|real_time|BM_Floor_LockCopy/7|real_time|info|
(separate) getTac (7 chars)|BM_GetString/getTac/7|real_time|BM_Floor_LockCopy/7|real_time|info|
(separate) getNtripParams (40 chars)|BM_GetString/getNtripParams/40|real_time|BM_Floor_LockCopy/40|real_time|info|
(separate) getDgnssNmea (40 chars)|BM_GetString/getDgnssNmea/40|real_time|BM_Floor_LockCopy/40|real_time|info|
contention 1 reader: reader ns/op|BM_Contention/readers:1/iterations:4/real_time|cache_reader_ns|BM_Contention/readers:1/iterations:4/real_time|bare_reader_ns|<=|1.2
contention 4 readers: reader ns/op|BM_Contention/readers:4/iterations:4/real_time|cache_reader_ns|BM_Contention/readers:4/iterations:4/real_time|bare_reader_ns|<=|1.2
contention 8 readers: reader ns/op|BM_Contention/readers:8/iterations:4/real_time|cache_reader_ns|BM_Contention/readers:8/iterations:4/real_time|bare_reader_ns|<=|1.2
contention 1 reader: writer vs reader|BM_Contention/readers:1/iterations:4/real_time|cache_writer_ns|BM_Contention/readers:1/iterations:4/real_time|cache_reader_ns|<=|2
contention 4 readers: writer vs reader|BM_Contention/readers:4/iterations:4/real_time|cache_writer_ns|BM_Contention/readers:4/iterations:4/real_time|cache_reader_ns|<=|2
contention 8 readers: writer vs reader|BM_Contention/readers:8/iterations:4/real_time|cache_writer_ns|BM_Contention/readers:8/iterations:4/real_time|cache_reader_ns|<=|2
(bare mutex) 8 readers: writer vs reader|BM_Contention/readers:8/iterations:4/real_time|bare_writer_ns|BM_Contention/readers:8/iterations:4/real_time|bare_reader_ns|info|
onReceive connection|BM_OnReceive/connection|real_time|BM_Floor_RawDatagram/connection|real_time|info|
onReceive gpslock|BM_OnReceive/gpslock|real_time|BM_Floor_RawDatagram/gpslock|real_time|info|
onReceive mncmcc|BM_OnReceive/mncmcc|real_time|BM_Floor_RawDatagram/mncmcc|real_time|info|
onReceive tac|BM_OnReceive/tac|real_time|BM_Floor_RawDatagram/tac|real_time|info|
onReceive pyrathrottle|BM_OnReceive/pyrathrottle|real_time|BM_Floor_RawDatagram/pyrathrottle|real_time|info|
onReceive halinit (request to the timer)|BM_OnReceive/halinit|real_time|BM_Floor_RawDatagram/halinit|real_time|info|
onReceive respondStatus (complete)|BM_OnReceive/respondStatus|real_time|BM_Floor_RawDatagram/respondStatus|real_time|<=|0.3
onReceive stopDgnssSource|BM_OnReceive/stopDgnssSource|real_time|BM_Floor_RawDatagram/stopDgnssSource|real_time|info|
onReceive startDgnssSource|BM_OnReceive/startDgnssSource|real_time|BM_Floor_RawDatagram/startDgnssSource|real_time|info|
onReceive updateDgnssServerNmea|BM_OnReceive/updateDgnssServerNmea|real_time|BM_Floor_RawDatagram/updateDgnssServerNmea|real_time|info|
onReceive unknown keyword|BM_OnReceive/unknown|real_time|BM_Floor_RawDatagram/unknown|real_time|info|
allocs/msg: gpslock|BM_OnReceive/gpslock|allocs_per_msg|-|-|==|0
allocs/msg: pyrathrottle|BM_OnReceive/pyrathrottle|allocs_per_msg|-|-|==|0
allocs/msg: stopDgnssSource|BM_OnReceive/stopDgnssSource|allocs_per_msg|-|-|==|0
allocs/msg: unknown keyword|BM_OnReceive/unknown|allocs_per_msg|-|-|==|0
allocs/msg: connection|BM_OnReceive/connection|allocs_per_msg|-|-|==|0
allocs/msg: mncmcc (cache stores 1 text)|BM_OnReceive/mncmcc|allocs_per_msg|-|-|<=|1
allocs/msg: tac (cache stores 1 text)|BM_OnReceive/tac|allocs_per_msg|-|-|<=|1
allocs/msg: startDgnssSource (1 text)|BM_OnReceive/startDgnssSource|allocs_per_msg|-|-|<=|1
allocs/msg: updateDgnssServerNmea (1 text)|BM_OnReceive/updateDgnssServerNmea|allocs_per_msg|-|-|<=|1
allocs/msg: respondStatus (2 texts)|BM_OnReceive/respondStatus|allocs_per_msg|-|-|<=|2
allocs/msg: halinit (request to the timer)|BM_OnReceive/halinit|allocs_per_msg|-|-|info|
end to end, side by side, msgs/s|BM_EndToEnd_SideBySide/pinned:0/real_time|channel_per_s|BM_EndToEnd_SideBySide/pinned:0/real_time|raw_per_s|>=|1.0
(side by side) raw sender -> channel|BM_EndToEnd_SideBySide/pinned:0/real_time|raw_to_channel_per_s|BM_EndToEnd_SideBySide/pinned:0/real_time|raw_per_s|info|
(side by side) host sender -> raw receiver|BM_EndToEnd_SideBySide/pinned:0/real_time|host_to_raw_per_s|BM_EndToEnd_SideBySide/pinned:0/real_time|raw_per_s|info|
end to end pinned to 1 CPU, side by side|BM_EndToEnd_SideBySide/pinned:1/real_time|channel_per_s|BM_EndToEnd_SideBySide/pinned:1/real_time|raw_per_s|>=|1.0
(side by side, 1 CPU) raw sender -> channel|BM_EndToEnd_SideBySide/pinned:1/real_time|raw_to_channel_per_s|BM_EndToEnd_SideBySide/pinned:1/real_time|raw_per_s|info|
(side by side, 1 CPU) host sender -> raw recv|BM_EndToEnd_SideBySide/pinned:1/real_time|host_to_raw_per_s|BM_EndToEnd_SideBySide/pinned:1/real_time|raw_per_s|info|
end to end: allocs/msg, delivering thread|BM_EndToEnd_SideBySide/pinned:0/real_time|allocs_per_msg|-|-|==|0
(separate) end to end, msgs/s|BM_EndToEnd_Channel/pinned:0/sender:0/real_time|items_per_second|BM_EndToEnd_RawDatagram/pinned:0/sender:1/real_time|items_per_second|info|
(separate) end to end pinned to 1 CPU|BM_EndToEnd_Channel/pinned:1/sender:0/real_time|items_per_second|BM_EndToEnd_RawDatagram/pinned:1/sender:1/real_time|items_per_second|info|
host sender vs raw connected send, side by side|BM_Send_SideBySide/real_time|host_per_s|BM_Send_SideBySide/real_time|connected_per_s|>=|0.95
(side by side) host sender vs send by path|BM_Send_SideBySide/real_time|host_per_s|BM_Send_SideBySide/real_time|by_path_per_s|info|
(side by side) raw connected vs send by path|BM_Send_SideBySide/real_time|connected_per_s|BM_Send_SideBySide/real_time|by_path_per_s|info|
(side by side) host sender vs raw send w/ time-out|BM_Send_SideBySide/real_time|host_per_s|BM_Send_SideBySide/real_time|timed_connected_per_s|info|
(side by side) raw send w/ time-out vs raw connected|BM_Send_SideBySide/real_time|timed_connected_per_s|BM_Send_SideBySide/real_time|connected_per_s|info|
(separate) host sender vs raw connected send|BM_Send_HostConnected/real_time|items_per_second|BM_Send_RawConnected/real_time|items_per_second|info|
(separate) host sender vs by path|BM_Send_HostConnected/real_time|items_per_second|BM_Send_RawByPath/real_time|items_per_second|info|
request round trip p50 (ns)|BM_RequestLatency_Channel/real_time|p50_ns|BM_RequestLatency_Raw/real_time|p50_ns|info|
request round trip p99 (ns)|BM_RequestLatency_Channel/real_time|p99_ns|BM_RequestLatency_Raw/real_time|p99_ns|info|
inbound, 50,000-entry allow-list vs 1 entry|BM_Inbound_AllowList/entries:50000/real_time|items_per_second|BM_Inbound_AllowList/entries:1/real_time|items_per_second|>=|0.8
(inbound) 1-entry allow-list vs none|BM_Inbound_AllowList/entries:1/real_time|items_per_second|BM_Inbound_AllowList/entries:0/real_time|items_per_second|info|
sender uid lookup, 50,000 entries vs 1|BM_SenderUidAllowed/entries:50000|real_time|BM_SenderUidAllowed/entries:1|real_time|<=|3
EOF
)

awk -v rows="$rows" -v medians="$work/medians.txt" -v counts="$work/counts.txt" '
  function flush() {
    if (name != "" && aggregate == "median") {
      for (k in field) value[run SUBSEP k] = field[k]
      seen[run] = 1
    }
    delete field; name = ""; run = ""; aggregate = ""
  }
  function num(text) { return text + 0 }
  function show(v, metric) {
    if (metric == "items_per_second" || metric ~ /_per_s$/) return sprintf("%.0f/s", v)
    if (metric ~ /_ns$/ || metric == "real_time") return sprintf("%.4g ns", v)
    return sprintf("%.4g", v)
  }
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
  END {
    flush()
    scale["ns"] = 1; scale["us"] = 1e3; scale["ms"] = 1e6; scale["s"] = 1e9
    printf "%-44s %14s  %-44s %14s %8s %8s  %s\n", "figure", "value", "floor", "floor value", "ratio", "target", "met"
    n = split(rows, lines, "\n"); met = 0; missed = 0; absent = 0
    for (i = 1; i <= n; i++) {
      if (lines[i] == "") continue
      split(lines[i], c, "|")
      label = c[1]; frun = c[2]; fmetric = c[3]; lrun = c[4]; lmetric = c[5]; op = c[6]; target = c[7]
      if (!(frun in seen) || (lrun != "-" && !(lrun in seen))) { absent++; continue }
      fv = num(value[frun SUBSEP fmetric])
      if (fmetric == "real_time") fv *= scale[value[frun SUBSEP "time_unit"]]
      lv = 0; ratio = ""
      if (lrun != "-") {
        lv = num(value[lrun SUBSEP lmetric])
        if (lmetric == "real_time") lv *= scale[value[lrun SUBSEP "time_unit"]]
        if (lv != 0) ratio = sprintf("%.3f", fv / lv)
      }
      # A row with a floor compares the ratio with its target, one without compares the figure.
      verdict = ""; judged = (lrun == "-") ? fv : ratio
      if (op == "<=") verdict = (judged != "" && judged + 0 <= target + 0) ? "yes" : "NO"
      if (op == ">=") verdict = (judged != "" && judged + 0 >= target + 0) ? "yes" : "NO"
      if (op == "==") verdict = (fv == target + 0) ? "yes" : "NO"
      if (verdict == "yes") met++
      if (verdict == "NO") missed++
      shown_target = (op == "info") ? "" : op " " target
      floor_label = (lrun == "-") ? "" : (lrun == frun) ? "same run: " lmetric : lrun
      if (length(floor_label) > 44) floor_label = substr(floor_label, 1, 41) "..."
      printf "%-44s %14s  %-44s %14s %8s %8s  %s\n", label, show(fv, fmetric), floor_label, \
             (lrun == "-") ? "" : show(lv, lmetric), ratio, shown_target, verdict
    }
    printf "\ntargets met: %d, missed: %d", met, missed
    if (absent > 0) printf " (%d rows not in this run)", absent
    printf "\n"
    print met, missed, 0 >> counts
    # Every median, "<run>:<metric> <value>" (times in ns), for the comparisons further down.
    for (k in value) {
      split(k, part, SUBSEP)
      v = num(value[k])
      if (part[2] == "real_time") v *= scale[value[part[1] SUBSEP "time_unit"]]
      printf "%s:%s %.6g\n", part[1], part[2], v > medians
    }
  }
' "$json"

# ---- Footprint --------------------------------------------------------------------------------
echo
echo "footprint (a fresh process; KiB of resident memory, threads, allocations)"
footprint="$work/footprint.txt"
KIVO_FOOTPRINT_IDLE_SECONDS=$idle_seconds "$build/bench/kivo_footprint" >"$footprint"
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

# ---- Rows of "key value" figures -------------------------------------------------------------
# kv_table WHY ROWS FILE...: one row per line of ROWS, "label|key|floor key ("-": none)|op|target",
# the keys looked up in the FILEs ("key value" lines). The ops are those of the table above. A
# figure that is absent is "not measured" with the reason WHY when one is given (no verdict);
# without one, a row with a target counts as missed (a latency row whose lane lost messages has no
# figure). Adds its counts to the run's.
kv_table() {
  local why=$1 rows=$2
  shift 2
  { cat "$@" 2>/dev/null || true; } | awk -v rows="$rows" -v why="$why" -v counts="$work/counts.txt" '
    function show(v, key) {
      if (key ~ /_per_s$/) return sprintf("%.0f/s", v)
      if (key ~ /_ns$/) return (v >= 1e4) ? sprintf("%.1f us", v / 1e3) : sprintf("%.4g ns", v)
      return sprintf("%.4g", v)
    }
    NF >= 2 { value[$1] = $2 }
    END {
      printf "%-58s %12s  %-36s %12s %7s %8s  %s\n", "figure", "value", "compared with", "its value", "ratio", "target", "met"
      n = split(rows, lines, "\n"); met = 0; missed = 0; unmeasured = 0
      for (i = 1; i <= n; i++) {
        if (lines[i] == "") continue
        split(lines[i], c, "|")
        label = c[1]; key = c[2]; floor = c[3]; op = c[4]; target = c[5]
        shown_target = (op == "info") ? "" : op " " target
        if (!(key in value) || (floor != "-" && !(floor in value))) {
          if (why != "") { printf "%-58s %12s  %s\n", label, "-", "not measured: " why; if (op != "info") unmeasured++; continue }
          if (key ~ /^BM_/ && !(key in value)) { printf "%-58s %12s  %s\n", label, "-", "not in this run"; continue }
          verdict = (op == "info") ? "" : "NO"
          if (verdict == "NO") missed++
          printf "%-58s %12s  %-36s %12s %7s %8s  %s\n", label, "none", "(no figure: see the lines above)", "", "", shown_target, verdict
          continue
        }
        fv = value[key] + 0; lv = 0; ratio = ""
        if (floor != "-") { lv = value[floor] + 0; if (lv != 0) ratio = sprintf("%.3f", fv / lv) }
        judged = (floor == "-") ? fv : ratio; verdict = ""
        if (op == "<=") verdict = (judged != "" && judged + 0 <= target + 0) ? "yes" : "NO"
        if (op == ">=") verdict = (judged != "" && judged + 0 >= target + 0) ? "yes" : "NO"
        if (op == "==") verdict = (fv == target + 0) ? "yes" : "NO"
        if (verdict == "yes") met++
        if (verdict == "NO") missed++
        floor_label = (floor == "-") ? "" : floor
        if (length(floor_label) > 36) floor_label = "..." substr(floor_label, length(floor_label) - 32)
        printf "%-58s %12s  %-36s %12s %7s %8s  %s\n", label, show(fv, key), floor_label, \
               (floor == "-") ? "" : show(lv, floor), ratio, shown_target, verdict
      }
      printf "targets met: %d, missed: %d", met, missed
      if (unmeasured > 0) printf ", not measured: %d", unmeasured
      printf "\n"
      print met, missed, unmeasured >> counts
    }'
}

# The context switches so far of every thread of process $1 (voluntary and not).
context_switches() {
  { cat /proc/"$1"/task/*/status 2>/dev/null || true; } |
    awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

# ---- Idle: the simulator and a subscribed monitor ---------------------------------------------
echo
echo "idle after the handshake, ${idle_seconds} s: context switches per second (all threads)"
idle="$work/idle.txt"
: >"$idle"
mkdir -m 700 "$work/sockets"
export KIVO_HOST_SOCKET_ROOT="$work/sockets"
"$build/tools/sysinfo-hal-sim" --no-stdin --timeout $((idle_seconds + 30)) >/dev/null 2>"$work/sim.err" &
sim=$!; started+=("$sim")
sleep 0.5
"$build/tools/sysinfo-monitor" --timeout $((idle_seconds + 25)) >/dev/null 2>"$work/monitor.err" &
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
kv_table "" "subscribed client (kivo_footprint), library threads|idle_context_switches_per_s|-|==|0
sysinfo-hal-sim (simulator), whole process|simulator_switches_per_s|-|==|0
sysinfo-monitor (a subscribed client), whole process|monitor_switches_per_s|-|info|" "$footprint" "$idle"

# ---- What a client feels: delivery latency and the time to a filled cache ---------------------
echo
echo "delivery latency, ${latency_messages} messages per lane and load at 1,000/s each; time to a filled cache, ${fills} handshakes each"
latency="$work/latency.txt"
latency_json="$build/latency-results.json"
"$build/bench/kivo_latency" "$latency_messages" "$fills" "$latency_json" >"$latency" ||
  echo "(kivo_latency failed: a lane lost messages or a handshake did not complete; see above)"
grep -E '^flood_' "$latency" | awk '{ printf "  %s %s\n", $1, $2 }'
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
kv_table "" "${latency_rows}subscribeClient to a filled cache, p50|fill_channel_p50_ns|fill_raw_p50_ns|<=|1.2
subscribeClient to a filled cache, p99|fill_channel_p99_ns|fill_raw_p99_ns|info|" "$latency"
if command -v gnuplot >/dev/null 2>&1; then
  scripts/plot-latency.sh "$latency_json" "$build/latency.png" && echo "(histograms: $build/latency.png)"
fi

# ---- The usual alternative: sd-bus through a private dbus-daemon ------------------------------
echo
echo "sd-bus through a private dbus-daemon, beside the figures above"
dbus="$work/dbus.txt"
: >"$dbus"
why=""
if [ ! -x "$build/bench/kivo_bench_dbus" ]; then
  why="no libsystemd (libsystemd-dev, pkg-config): kivo_bench_dbus not built"
elif ! command -v dbus-daemon >/dev/null 2>&1; then
  why="dbus-daemon is not installed"
else
  mkdir -m 700 "$work/bus"
  cat >"$work/bus/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$work/bus/bus.conf" --nofork --nopidfile --print-address=3 \
    3>"$work/bus/address" 2>"$work/bus/daemon.err" &
  bus_pid=$!; started+=("$bus_pid")
  for _ in $(seq 50); do [ -s "$work/bus/address" ] || ! kill -0 "$bus_pid" 2>/dev/null && break; sleep 0.1; done
  address=$(head -n 1 "$work/bus/address" 2>/dev/null || true)
  if [ -z "$address" ]; then
    why="dbus-daemon did not start: $(grep -v 'fd limit' "$work/bus/daemon.err" | head -n 1)"
    why=${why%: }
  else
    "$build/bench/kivo_bench_dbus" "$address" >"$dbus" || true
    reason=$(sed -n 's/^dbus_error //p' "$dbus" | head -n 1)
    [ -z "$reason" ] || why="sd-bus: $reason"
  fi
  kill "$bus_pid" 2>/dev/null || true
  wait "$bus_pid" 2>/dev/null || true
fi
kv_table "$why" "sd-bus signals (300 bytes, one way), lost|dbus_signals_lost|-|==|0
end to end (side by side row above) vs sd-bus signals|BM_EndToEnd_SideBySide/pinned:0/real_time:channel_per_s|dbus_signals_per_s|>=|3
request round trip p50 vs sd-bus method call p50|BM_RequestLatency_Channel/real_time:p50_ns|dbus_call_p50_ns|<=|0.5
request round trip p99 vs sd-bus method call p99|BM_RequestLatency_Channel/real_time:p99_ns|dbus_call_p99_ns|info|" \
  "$work/medians.txt" "$dbus"

echo
awk '{ met += $1; missed += $2; unmeasured += $3 }
     END { printf "all targets of the run: met %d, missed %d", met, missed
           if (unmeasured > 0) printf ", not measured %d", unmeasured
           printf "\n" }' "$work/counts.txt"
