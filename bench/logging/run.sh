#!/usr/bin/env bash
# Task-log write throughput: ours against spdlog and the standard library of
# /usr/bin/python3, in one run, printed as ratios to ours.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh
dpkg-query -W -f='${Status}' libspdlog-dev 2>/dev/null | grep -q 'install ok installed' || \
  { apt-get update -qq && apt-get install -y -qq libspdlog-dev >/dev/null; }
BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOLTO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target tasklog_bench >/dev/null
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
