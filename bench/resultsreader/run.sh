#!/usr/bin/env bash
# Full parse of a generated 50 MB results.json and its 50 MB results.yaml
# twin (decode, build the results document, index its sections) against
# the host runtime's decoders alone (/usr/bin/python3: json.load, and
# yaml.load with the C loader). Each side runs RUNS (default 9) times on
# the JSON file and YAML_RUNS (default 3: yaml.load takes the better part
# of a minute) times on the YAML one, each run a process of its own, the
# sides taking turns, all on the core CORE (bench/common.sh); prints each
# side's best and median time and the ratios of both. Target: ours below
# theirs.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup python3-yaml
bench_build resultsreader_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
MEGABYTES=${MEGABYTES:-50}
RUNS=${RUNS:-9}
YAML_RUNS=${YAML_RUNS:-3}
/usr/bin/python3 bench/resultsreader/gen_results.py "$work/json" "$work/yaml" "$MEGABYTES"
ls -l "$work/json/results.json" "$work/yaml/results.yaml" | awk '{ printf "%s %.1f MB\n", $NF, $5 / 1e6 }'
echo "$RUNS (json) and $YAML_RUNS (yaml) runs of each side, each a process of its own, on core ${CORE:-any}"
{
  for run in $(seq "$RUNS"); do
    pinned "$BUILD_DIR/bin/resultsreader_bench" "$work/json" 1
    pinned /usr/bin/python3 bench/resultsreader/python_decode.py json "$work/json/results.json" 1
  done
  for run in $(seq "$YAML_RUNS"); do
    pinned "$BUILD_DIR/bin/resultsreader_bench" "$work/yaml" 1
    pinned /usr/bin/python3 bench/resultsreader/python_decode.py yaml "$work/yaml/results.yaml" 1
  done
} > "$work/results"
bench_summary '
  { take($1, $2) }
  END {
    printf "%-6s %-7s %18s %22s %8s\n", "file", "", "ours: full parse s", "python: decode only s", "ratio"
    split("json yaml", kinds, " ")
    for (i = 1; i <= 2; i++)
      for (m = 1; m <= 2; m++) {
        mode = m == 1 ? "best" : "median"
        o = stat("ours-" kinds[i], mode); p = stat("python-" kinds[i], mode)
        printf "%-6s %-7s %18.3f %22.3f %7.2fx\n", kinds[i], mode, o, p, p / o
      }
  }' "$work/results"
