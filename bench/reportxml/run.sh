#!/usr/bin/env bash
# Full parse of a generated 50 MB ResultsDetails.xml (200 scripts x 50 test
# cases x 5 sections x 10 steps): load and check, build the results
# document, index its sections. Against a bare pugixml load of the same
# file (target: at most 2x its time) and against /usr/bin/python3's
# xml.etree.ElementTree parse plus a walk of the same paths (target: at
# least 10x faster). Each side runs in its own process, so each peak
# resident memory is its own.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup
bench_build reportxml_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
REPEATS=${REPEATS:-3}
/usr/bin/python3 bench/reportxml/gen_report.py "$work"
ls -l "$work/ResultsDetails.xml" | awk '{ printf "ResultsDetails.xml %.1f MB\n", $5 / 1e6 }'
# Rounds alternate the sides, so a neighbour's load on a shared machine
# falls on all of them; each side keeps its best.
{
  for round in 1 2 3; do
    "$BUILD_DIR/bin/reportxml_bench" ours "$work" "$REPEATS"
    "$BUILD_DIR/bin/reportxml_bench" pugixml "$work" "$REPEATS"
  done
  /usr/bin/python3 bench/reportxml/python_walk.py "$work/ResultsDetails.xml" 1
} > "$work/results"
awk '
  { if (!($1 in t) || $2 < t[$1]) t[$1] = $2; if ($3 > m[$1]) m[$1] = $3 }
  END {
    printf "%-8s %10s %12s\n", "side", "seconds", "peak MB"
    for (k in t) printf "%-8s %10.3f %12.0f\n", k, t[k], m[k]
    printf "ours / pugixml load: %.2fx (target <= 2x)\n", t["ours"] / t["pugixml"]
    printf "python / ours:       %.1fx (target >= 10x)\n", t["python"] / t["ours"]
  }' "$work/results"
