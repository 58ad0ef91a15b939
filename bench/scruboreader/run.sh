#!/usr/bin/env bash
# Full parse of a generated 20 MB CleanResultsDetails.yaml (decode, build
# the results document, index its sections) against the host runtime's
# decoder alone (/usr/bin/python3: yaml.load with the C loader) on the same
# file. Each side runs RUNS (default 5: yaml.load takes about 20 s) times,
# each run a process of its own, the sides taking turns, all on the core
# CORE (bench/common.sh); prints each side's best and median time and the
# ratios of both. Target: ours at least 10 times faster.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup python3-yaml
bench_build scruboreader_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
MEGABYTES=${MEGABYTES:-20}
RUNS=${RUNS:-5}
"$BUILD_DIR/bin/scruboreader_bench" gen "$work" "$MEGABYTES"
ls -l "$work/CleanResultsDetails.yaml" | awk '{ printf "%s %.1f MB\n", $NF, $5 / 1e6 }'
echo "$RUNS runs of each side, each a process of its own, on core ${CORE:-any}"
{
  for run in $(seq "$RUNS"); do
    pinned "$BUILD_DIR/bin/scruboreader_bench" parse "$work" 1
    pinned /usr/bin/python3 bench/resultsreader/python_decode.py yaml "$work/CleanResultsDetails.yaml" 1
  done
} > "$work/results"
bench_summary '
  { take($1, $2) }
  END {
    printf "%-7s %18s %22s %8s\n", "", "ours: full parse s", "python: decode only s", "ratio"
    for (m = 1; m <= 2; m++) {
      mode = m == 1 ? "best" : "median"
      o = stat("ours-scrubo", mode); p = stat("python-yaml", mode)
      printf "%-7s %18.3f %22.3f %7.1fx\n", mode, o, p, p / o
    }
  }' "$work/results"
