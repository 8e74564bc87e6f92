#!/usr/bin/env bash
# Draws the delivery latencies of a run of kivo_latency (the JSON that scripts/bench.sh keeps as
# build/bench/latency-results.json) as histograms: one panel per load (idle, under a flood), the
# channel's lane beside the raw receive loop's, the share of the messages per bin (20 bins per
# decade) on a logarithmic scale, so that the tail shows, over a logarithmic time axis, with each
# lane's p50, p99 and p99.9 in its key. Needs gnuplot (scripts/packages.txt: bench); the JSON is
# read with awk.
#
#   scripts/plot-latency.sh [JSON (build/bench/latency-results.json)] [PNG (build/bench/latency.png)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
json=$(realpath -m "${1:-$root/build/bench/latency-results.json}")
png=$(realpath -m "${2:-$root/build/bench/latency.png}")
cd "$root"
[ -r "$json" ] || { echo "plot-latency.sh: cannot read $json" >&2; exit 1; }
if ! command -v gnuplot >/dev/null 2>&1; then
  source scripts/packages.sh
  kivo_ensure_packages bench || exit 1
fi
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

# One file per series: "<bin middle in us> <share of the series' messages>"; and one line of
# titles per series: "<name> <p50 us> <p99 us> <p99.9 us> <lost>".
awk -v dir="$data" '
  function field(key,   rest) {
    rest = $0; sub(".*\"" key "\": *", "", rest); sub(/[,}].*/, "", rest); gsub(/"/, "", rest)
    return rest
  }
  /"name":/ { name = field("name"); lost[name] = field("lost"); order[++n] = name }
  /"p50_ns":/ { p50[name] = field("p50_ns"); p99[name] = field("p99_ns"); p999[name] = field("p999_ns") }
  /^ *\[[0-9]/ {
    line = $0; gsub(/[][,]/, " ", line); split(line, b, " ")
    lower[name, ++bins[name]] = b[1]; upper[name, bins[name]] = b[2]; count[name, bins[name]] = b[3]
    total[name] += b[3]
  }
  END {
    for (i = 1; i <= n; i++) {
      s = order[i]; file = dir "/" s ".dat"
      printf "" > file
      for (k = 1; k <= bins[s]; k++) {
        if (total[s] > 0) printf "%.4f %.6f\n", sqrt(lower[s, k] * upper[s, k]) / 1000, count[s, k] / total[s] >> file
      }
      close(file)
      printf "%s %.1f %.1f %.1f %s\n", s, p50[s] / 1000, p99[s] / 1000, p999[s] / 1000, lost[s] > (dir "/titles")
    }
  }' "$json"

title() {  # the key of series $1
  awk -v s="$1" '$1 == s {
    if ($5 + 0 > 0) printf "%s: %d messages lost, no latency", s, $5
    else printf "%s: p50 %s us, p99 %s us, p99.9 %s us", s, $2, $3, $4 }' "$data/titles"
}
panel() {  # the plot command of load $1
  printf "plot '%s' using 1:2 with steps lw 2 title '%s', '%s' using 1:2 with steps lw 2 dt 2 title '%s'\n" \
    "$data/channel_$1.dat" "$(title "channel_$1")" "$data/raw_$1.dat" "$(title "raw_$1")"
}

gnuplot <<EOF
set terminal pngcairo noenhanced size 1200,520 font ",10"
set output "$png"
set multiplot layout 1,2 title "HAL-side send to client callback (channel) and to recvmsg(2) return (raw receive loop), 1,000 messages/s per lane"
set logscale x
set xrange [1:*]
set logscale y
set yrange [5e-5:1]
set format y "%g"
set xlabel "latency (us)"
set ylabel "share of the messages per bin"
set grid
set key top right
set title "idle"
$(panel idle)
set title "under a flood from a second sender"
$(panel flood)
unset multiplot
EOF
