#!/usr/bin/env bash
# Whole parse of a generated 100 MB robot output.xml (20,000 tests with
# keywords and messages; read, check, build the results document, index
# its sections) against the host runtime's xml.etree.ElementTree parse
# plus the same child queries (/usr/bin/python3), with each side's peak
# memory. Each side runs RUNS (default 9) times, each run a process of its
# own, the sides taking turns, all on the core CORE (bench/common.sh);
# prints each side's best and median time and the speed-up of both.
# Targets: ours at least 10 times faster; our peak memory at most 3 times
# the file's size.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup
bench_build robotreader_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
MEGABYTES=${MEGABYTES:-100}
TESTS=${TESTS:-20000}
RUNS=${RUNS:-9}
/usr/bin/python3 bench/robotreader/gen_output.py "$work" "$MEGABYTES" "$TESTS"
size=$(stat -c %s "$work/output.xml")
awk -v s="$size" -v t="$TESTS" 'BEGIN { printf "output.xml %.1f MB, %d tests\n", s / 1e6, t }'
echo "$RUNS runs of each side, each a process of its own, on core ${CORE:-any}"
{
  for run in $(seq "$RUNS"); do
    pinned "$BUILD_DIR/bin/robotreader_bench" "$work" 1
    pinned /usr/bin/python3 bench/robotreader/python_etree.py "$work/output.xml" 1
  done
} > "$work/results"
bench_summary '
  { take($1, $2) }
  END {
    printf "%-8s %8s %10s %16s %14s %14s\n", "", "best s", "median s", "peak MB median", "peak MB most", "most/file"
    split("ours python", sides, " ")
    for (i = 1; i <= 2; i++) {
      k = sides[i]; rss = k "-rss"
      printf "%-8s %8.3f %10.3f %16.1f %14.1f %14.2f\n", k, best(k), median(k), median(rss) / 1e6, highest(rss) / 1e6,
        highest(rss) / size
    }
    printf "speed-up: best %.1fx, median %.1fx (target >= 10)\n", best("python") / best("ours"), median("python") / median("ours")
  }' size="$size" "$work/results"
