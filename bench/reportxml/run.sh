#!/usr/bin/env bash
# Full parse of a generated 50 MB ResultsDetails.xml (SCRIPTS=200 scripts x
# 50 test cases x 5 sections x 10 steps): load and check, build the results
# document, index its sections. Against a bare pugixml load of the same
# file (target: at most 2x its time) and against /usr/bin/python3's
# xml.etree.ElementTree parse plus a walk of the same paths (target: at
# least 10x faster). Each side runs RUNS (default 9) times, each run a
# process of its own (so each peak resident memory is that run's own), the
# sides taking turns, all on the core CORE (bench/common.sh); prints each
# side's best and median time and the ratios of both.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup
bench_build reportxml_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
RUNS=${RUNS:-9}
SCRIPTS=${SCRIPTS:-200}
/usr/bin/python3 bench/reportxml/gen_report.py "$work" "$SCRIPTS" 50 5 10
ls -l "$work/ResultsDetails.xml" | awk '{ printf "ResultsDetails.xml %.1f MB\n", $5 / 1e6 }'
echo "$RUNS runs of each side, each a process of its own, on core ${CORE:-any}"
{
  for run in $(seq "$RUNS"); do
    pinned "$BUILD_DIR/bin/reportxml_bench" ours "$work" 1
    pinned "$BUILD_DIR/bin/reportxml_bench" pugixml "$work" 1
    pinned /usr/bin/python3 bench/reportxml/python_walk.py "$work/ResultsDetails.xml" 1
  done
} > "$work/results"
bench_summary '
  { take($1, $2); take($1 "-peak", $3) }
  END {
    printf "%-8s %8s %10s %16s %14s\n", "side", "best s", "median s", "peak MB median", "peak MB most"
    split("ours pugixml python", sides, " ")
    for (i = 1; i <= 3; i++) {
      k = sides[i]
      printf "%-8s %8.3f %10.3f %16.0f %14.0f\n", k, best(k), median(k), median(k "-peak"), highest(k "-peak")
    }
    printf "ours / pugixml load: best %.2fx, median %.2fx (target <= 2x)\n",
      best("ours") / best("pugixml"), median("ours") / median("pugixml")
    printf "python / ours:       best %.1fx, median %.1fx (target >= 10x)\n",
      best("python") / best("ours"), median("python") / median("ours")
  }' "$work/results"
