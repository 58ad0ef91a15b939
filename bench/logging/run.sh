#!/usr/bin/env bash
# Task-log write throughput: ours against spdlog and the standard library of
# /usr/bin/python3, in one run, printed as ratios to ours.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup libspdlog-dev
bench_build tasklog_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
TOTAL=${TOTAL:-400000}
{ "$BUILD_DIR/bin/tasklog_bench" "$work" "$TOTAL"; /usr/bin/python3 bench/logging/python_logging.py "$work/py.log" "$((TOTAL / 4))"; } > "$work/results"
awk '
  { rps[$1 " " $2 " " $3] = $4; if (!($2 " " $3 in seen)) { seen[$2 " " $3] = 1; order[++n] = $2 " " $3 } }
  END {
    printf "%-8s %-6s %12s %14s %16s %14s\n", "threads", "lines", "ours rec/s", "x spdlog-flush", "x spdlog-buffer", "x python"
    for (i = 1; i <= n; i++) {
      split(order[i], k, " "); o = rps["ours " order[i]]
      printf "%-8s %-6s %12.0f %14.2f %16.2f %14.1f\n", k[1], k[2], o, o / rps["spdlog-flush " order[i]], o / rps["spdlog-buffered " order[i]], o / rps["python " order[i]]
    }
  }' "$work/results"
