#!/usr/bin/env bash
# Builds and runs the benchmark suite (bench/, Google Benchmark) and prints every figure beside the
# floor it is compared with: the median of the repetitions of each, their ratio and its target.
# Floors and figures come from the same binary and the same run, so the ratios hold on a noisy
# machine. Needs cmake, g++ and libbenchmark-dev; the post-processing is awk (no python).
#
#   scripts/bench.sh                     the whole suite, 5 repetitions (about two minutes)
#   scripts/bench.sh --benchmark_filter=REGEX   only some benchmarks (other flags pass through too)
#
#   KIVO_BENCH_REPETITIONS (5)  repetitions of each benchmark
#   KIVO_BENCH_MIN_TIME (0.1)   seconds each repetition runs at least
#   KIVO_BENCH_BUILD (build/bench)  build folder (Release, warnings as errors)
#   KIVO_BENCH_ARM_BUILD (build/bench-arm)  ARMv7 build folder, for the library's text size there
#
# After the table comes the footprint: what a subscribed client adds to a fresh process (resident
# memory, threads, allocations per message of the delivering thread; bench/footprint_main.cc) and
# the text size of the libraries on x86-64 and, when the ARM cross compiler is installed, ARMv7.
#
# The JSON of the run (every repetition) is kept as $KIVO_BENCH_BUILD/bench-results.json.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KIVO_BENCH_BUILD:-build/bench}
repetitions=${KIVO_BENCH_REPETITIONS:-5}
min_time=${KIVO_BENCH_MIN_TIME:-0.1}
arm_build=${KIVO_BENCH_ARM_BUILD:-build/bench-arm}
jobs=${KIVO_JOBS:-$(nproc 2>/dev/null || echo 2)}  # KIVO_JOBS: parallel jobs

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIVO_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target kivo_bench kivo_footprint kivo_sysinfocache \
  kivo_host_platform >/dev/null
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
onReceive halinit (sends a request)|BM_OnReceive/halinit|real_time|BM_Floor_RawDatagram/halinit|real_time|info|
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
allocs/msg: halinit (sends a request)|BM_OnReceive/halinit|allocs_per_msg|-|-|info|
end to end, side by side, msgs/s|BM_EndToEnd_SideBySide/pinned:0/real_time|channel_per_s|BM_EndToEnd_SideBySide/pinned:0/real_time|raw_per_s|>=|1.0
(side by side) raw sender -> channel|BM_EndToEnd_SideBySide/pinned:0/real_time|raw_to_channel_per_s|BM_EndToEnd_SideBySide/pinned:0/real_time|raw_per_s|info|
(side by side) host sender -> raw receiver|BM_EndToEnd_SideBySide/pinned:0/real_time|host_to_raw_per_s|BM_EndToEnd_SideBySide/pinned:0/real_time|raw_per_s|info|
end to end pinned to 1 CPU, side by side|BM_EndToEnd_SideBySide/pinned:1/real_time|channel_per_s|BM_EndToEnd_SideBySide/pinned:1/real_time|raw_per_s|>=|1.0
(side by side, 1 CPU) raw sender -> channel|BM_EndToEnd_SideBySide/pinned:1/real_time|raw_to_channel_per_s|BM_EndToEnd_SideBySide/pinned:1/real_time|raw_per_s|info|
(side by side, 1 CPU) host sender -> raw recv|BM_EndToEnd_SideBySide/pinned:1/real_time|host_to_raw_per_s|BM_EndToEnd_SideBySide/pinned:1/real_time|raw_per_s|info|
end to end: allocs/msg, delivering thread|BM_EndToEnd_SideBySide/pinned:0/real_time|allocs_per_msg|-|-|==|0
(separate) end to end, msgs/s|BM_EndToEnd_Channel/pinned:0/sender:0/real_time|items_per_second|BM_EndToEnd_RawDatagram/pinned:0/sender:1/real_time|items_per_second|info|
(separate) end to end pinned to 1 CPU|BM_EndToEnd_Channel/pinned:1/sender:0/real_time|items_per_second|BM_EndToEnd_RawDatagram/pinned:1/sender:1/real_time|items_per_second|info|
host sender vs raw connected send, side by side|BM_Send_SideBySide/real_time|host_per_s|BM_Send_SideBySide/real_time|connected_per_s|>=|1.0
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

awk -v rows="$rows" '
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
  }
' "$json"

# ---- Footprint --------------------------------------------------------------------------------
echo
echo "footprint (a fresh process; KiB of resident memory, threads, allocations)"
"$build/bench/kivo_footprint" | awk '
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
  }'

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
