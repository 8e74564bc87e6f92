#!/usr/bin/env bash
# Exact instruction counts of the single-threaded hot paths (the refused log line, every getter,
# the parse and dispatch of every message kind, and the floors) under valgrind's callgrind. Unlike
# times, the counts are the same on every run of the same build, however busy the machine is.
#
#   scripts/bench-callgrind.sh
#
# Builds bench/callgrind_paths.cc (kivo_bench_callgrind, Release) and runs it under callgrind with
# collection off except around each path's runs. Each path runs twice, for two numbers of calls;
# the difference of the two counts divided by the difference of the calls is the cost of one call,
# loop included. "beyond loop" subtracts the bare loop's count per iteration. The host sender's
# send is counted beside a raw send(2) on a connected socket: under valgrind the kernel's work is
# not counted, so their difference is the sender's own user-space cost, exact from run to run.
# Installs what it needs first (scripts/packages.txt: build, tests, callgrind; valgrind also ships
# valgrind/callgrind.h); the post-processing is awk.
#
#   KIVO_BENCH_BUILD (build/bench)  build folder
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KIVO_BENCH_BUILD:-build/bench}
jobs=${KIVO_JOBS:-$(nproc 2>/dev/null || echo 2)}  # KIVO_JOBS: parallel jobs

source scripts/packages.sh
kivo_ensure_packages build tests callgrind || exit 1
command -v valgrind >/dev/null || { echo "valgrind is not installed (Debian: valgrind)" >&2; exit 1; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIVO_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target kivo_bench_callgrind >/dev/null
binary="$build/bench/kivo_bench_callgrind"
[ -x "$binary" ] || { echo "kivo_bench_callgrind was not built (valgrind/callgrind.h missing?)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/cg.out" "$binary" \
  >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; exit 1; }

echo "machine: $(uname -m), $(lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1); $(valgrind --version)"
echo
# One line per dump, in the order they were made: "<path>@<calls> <instructions>".
for dump in $(cd "$work" && ls cg.out.* | sort -t. -k3 -n); do
  awk '/^desc: Trigger: Client Request:/ { label = $5 } /^summary:/ { print label, $2 }' "$work/$dump"
done | awk '
  {
    split($1, part, "@"); path = part[1]; calls = part[2] + 0
    if (!(path in first)) { first[path] = calls; firstIr[path] = $2; order[++n] = path }
    else { perCall[path] = ($2 - firstIr[path]) / (calls - first[path]) }
  }
  function floorOf(p) {
    if (p == "log_refused") return "floor_atomic_load_compare"
    if (p ~ /^get_.*_7$/) return "floor_lock_copy_7"
    if (p ~ /^get_.*_40$/) return "floor_lock_copy_40"
    if (p ~ /^get_/) return "floor_lock_read"
    return ""
  }
  END {
    loop = perCall["loop"]
    printf "%-30s %12s %12s  %-26s %8s\n", "path", "Ir/call", "beyond loop", "floor", "ratio"
    for (i = 1; i <= n; i++) {
      p = order[i]; f = floorOf(p); ratio = ""
      if (f != "" && perCall[f] - loop > 0) ratio = sprintf("%.3f", (perCall[p] - loop) / (perCall[f] - loop))
      printf "%-30s %12.2f %12.2f  %-26s %8s\n", p, perCall[p], perCall[p] - loop, f, ratio
    }
    refused = perCall["log_refused"] - loop
    if (("send_host" in perCall) && ("send_raw_connected" in perCall)) {
      printf "\nhost send: %.2f instructions beyond a raw send(2) on a connected socket (its user-space cost)\n", \
             perCall["send_host"] - perCall["send_raw_connected"]
    }
    printf "\nrefused log line: %.2f instructions beyond the loop (target: at most 4): %s\n", \
           refused, (refused <= 4) ? "met" : "MISSED"
    print "(ratios compare the instructions beyond the loop with the floor'"'"'s)"
  }
'
