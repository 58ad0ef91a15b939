#!/usr/bin/env bash
# Task-log write throughput: ours against the floor (the record's own system
# calls in a plain loop), spdlog and the standard library of /usr/bin/python3,
# printed as ratios to ours. RUNS (default 5) rounds, each running our
# program (ours, the floor and spdlog in turn) and Python's once, each a
# process of its own; prints the table of the best (highest) rates and then
# of the medians. Not pinned: the eight-thread rows need their cores.
# Targets: at least 0.9x the floor with 1 and 8 threads, at least 10x Python
# with 1 thread.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup libspdlog-dev
bench_build tasklog_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
TOTAL=${TOTAL:-400000}
RUNS=${RUNS:-5}
for run in $(seq "$RUNS"); do
  "$BUILD_DIR/bin/tasklog_bench" "$work" "$TOTAL"
  /usr/bin/python3 bench/logging/python_logging.py "$work/py.log" "$((TOTAL / 4))"
done > "$work/results"
bench_summary '
  { take($1 " " $2 " " $3, $4); if (!($2 " " $3 in seen)) { seen[$2 " " $3] = 1; order[++n] = $2 " " $3 } }
  function rate(key) { return mode == "best" ? highest(key) : median(key) }
  END {
    for (m = 1; m <= 2; m++) {
      mode = m == 1 ? "best" : "median"
      printf "%-8s %-6s %12s %9s %14s %16s %9s\n", "threads", "lines", "ours rec/s", "x floor", "x spdlog-flush",
        "x spdlog-buffer", "x python"
      for (i = 1; i <= n; i++) {
        split(order[i], k, " "); o = rate("ours " order[i])
        printf "%-8s %-6s %12.0f %9.2f %14.2f %16.2f %9.1f\n", k[1], k[2], o, o / rate("floor " order[i]),
          o / rate("spdlog-flush " order[i]), o / rate("spdlog-buffered " order[i]), o / rate("python " order[i])
      }
      printf "(%s of %d runs of each)\n", mode == "best" ? "the highest rates" : "the median rates", runs("ours " order[1])
    }
  }' "$work/results"
