#!/usr/bin/env bash
# Full parse of a generated 50 MB results.json and its 50 MB results.yaml
# twin (decode, build the results document, index its sections) against
# the host runtime's decoders alone (/usr/bin/python3: json.load, and
# yaml.load with the C loader), in one run. Target: ours below theirs.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup python3-yaml
bench_build resultsreader_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
MEGABYTES=${MEGABYTES:-50}
REPEATS=${REPEATS:-3}
/usr/bin/python3 bench/resultsreader/gen_results.py "$work/json" "$work/yaml" "$MEGABYTES"
ls -l "$work/json/results.json" "$work/yaml/results.yaml" | awk '{ printf "%s %.1f MB\n", $NF, $5 / 1e6 }'
# JSON rounds alternate ours and theirs, so a neighbour's load on a shared
# machine falls on both; each side keeps its best. yaml.load takes the
# better part of a minute: one run.
{
  for round in 1 2 3; do
    "$BUILD_DIR/bin/resultsreader_bench" "$work/json" "$REPEATS"
    /usr/bin/python3 bench/resultsreader/python_decode.py json "$work/json/results.json" "$REPEATS"
  done
  "$BUILD_DIR/bin/resultsreader_bench" "$work/yaml" 3
  /usr/bin/python3 bench/resultsreader/python_decode.py yaml "$work/yaml/results.yaml" 1
} > "$work/results"
awk '
  { if (!($1 in t) || $2 < t[$1]) t[$1] = $2 }
  END {
    printf "%-6s %18s %22s %8s\n", "file", "ours: full parse s", "python: decode only s", "ratio"
    printf "%-6s %18.3f %22.3f %7.2fx\n", "json", t["ours-json"], t["python-json"], t["python-json"] / t["ours-json"]
    printf "%-6s %18.3f %22.3f %7.1fx\n", "yaml", t["ours-yaml"], t["python-yaml"], t["python-yaml"] / t["ours-yaml"]
  }' "$work/results"
