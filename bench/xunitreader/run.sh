#!/usr/bin/env bash
# Whole parse of a generated pytest-shaped xunit file of 100,000 test cases
# (load, test model, results document, section index) against Debian's
# junitparser loading the same file and counting outcomes, in one run; each
# in its own process, so the peak resident set is each side's own.
# Target: ours at least 10 times faster.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup python3-junitparser
bench_build xunitreader_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
CASES=${CASES:-100000}
REPEATS=${REPEATS:-3}
/usr/bin/python3 bench/xunitreader/gen_xunit.py "$work" "$CASES"
ls -l "$work/xunit.xml" | awk '{ printf "xunit.xml %.1f MB\n", $5 / 1e6 }'
# Rounds alternate ours and theirs, so a neighbour's load on a shared
# machine falls on both; each side keeps its best times and its peak.
{
  for round in 1 2 3; do
    "$BUILD_DIR/bin/xunitreader_bench" "$work" "$REPEATS"
    /usr/bin/python3 bench/xunitreader/junitparser_count.py "$work/xunit.xml" "$REPEATS"
  done
} > "$work/results"
awk '
  { if (!($1 in t) || $2 < t[$1]) t[$1] = $2; if (!($1 in u) || $3 < u[$1]) u[$1] = $3
    if ($4 > m[$1]) m[$1] = $4; c[$1] = $5 " " $6 " " $7 " " $8 " " $9 }
  END {
    printf "%-7s %8s %8s %8s   %s\n", "", "wall s", "cpu s", "peak MB", "counts: total pass fail error skip"
    printf "%-7s %8.3f %8.3f %8d   %s\n", "ours", t["ours"], u["ours"], m["ours"], c["ours"]
    printf "%-7s %8.3f %8.3f %8d   %s\n", "python", t["python"], u["python"], m["python"], c["python"]
    printf "ratio   %7.1fx %7.1fx\n", t["python"] / t["ours"], u["python"] / u["ours"]
  }' "$work/results"
