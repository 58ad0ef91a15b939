#!/usr/bin/env bash
# Full parse of a generated 20 MB CleanResultsDetails.yaml (decode, build
# the results document, index its sections) against the host runtime's
# decoder alone (/usr/bin/python3: yaml.load with the C loader) on the same
# file, in one run. Target: ours at least 10 times faster.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup python3-yaml
bench_build scruboreader_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
MEGABYTES=${MEGABYTES:-20}
REPEATS=${REPEATS:-3}
"$BUILD_DIR/bin/scruboreader_bench" gen "$work" "$MEGABYTES"
ls -l "$work/CleanResultsDetails.yaml" | awk '{ printf "%s %.1f MB\n", $NF, $5 / 1e6 }'
{
  "$BUILD_DIR/bin/scruboreader_bench" parse "$work" "$REPEATS"
  /usr/bin/python3 bench/resultsreader/python_decode.py yaml "$work/CleanResultsDetails.yaml" 1
} > "$work/results"
awk '
  { t[$1] = $2 }
  END {
    printf "%18s %22s %8s\n", "ours: full parse s", "python: decode only s", "ratio"
    printf "%18.3f %22.3f %7.1fx\n", t["ours-scrubo"], t["python-yaml"], t["python-yaml"] / t["ours-scrubo"]
  }' "$work/results"
