#!/usr/bin/env bash
# Whole parse of a generated pytest-shaped xunit file of 100,000 test cases
# (load, test model, results document, section index) against Debian's
# junitparser loading the same file and counting outcomes. Each side runs
# RUNS (default 9) times, each run a process of its own (so each peak
# resident set is that run's own), the sides taking turns, all on the core
# CORE (bench/common.sh); prints each side's best and median wall and
# processor times, the ratios of both, and the peaks' median and highest.
# Target: ours at least 10 times faster.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup python3-junitparser
bench_build xunitreader_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
CASES=${CASES:-100000}
RUNS=${RUNS:-9}
/usr/bin/python3 bench/xunitreader/gen_xunit.py "$work" "$CASES"
ls -l "$work/xunit.xml" | awk '{ printf "xunit.xml %.1f MB\n", $5 / 1e6 }'
echo "$RUNS runs of each side, each a process of its own, on core ${CORE:-any}"
{
  for run in $(seq "$RUNS"); do
    pinned "$BUILD_DIR/bin/xunitreader_bench" "$work" 1
    pinned /usr/bin/python3 bench/xunitreader/junitparser_count.py "$work/xunit.xml" 1
  done
} > "$work/results"
bench_summary '
  { take($1, $2); take($1 "-cpu", $3); take($1 "-peak", $4); c[$1] = $5 " " $6 " " $7 " " $8 " " $9 }
  END {
    printf "%-7s %8s %9s %8s %9s %8s %8s   %s\n", "", "wall s", "(median)", "cpu s", "(median)", "peak MB", "(most)",
      "counts: total pass fail error skip"
    split("ours python", sides, " ")
    for (i = 1; i <= 2; i++) {
      k = sides[i]
      printf "%-7s %8.3f %9.3f %8.3f %9.3f %8.0f %8.0f   %s\n", k, best(k), median(k), best(k "-cpu"), median(k "-cpu"),
        median(k "-peak"), highest(k "-peak"), c[k]
    }
    printf "ratio   %7.1fx %8.1fx %7.1fx %8.1fx   (best, median; target >= 10x)\n", best("python") / best("ours"),
      median("python") / median("ours"), best("python-cpu") / best("ours-cpu"), median("python-cpu") / median("ours-cpu")
  }' "$work/results"
