#!/usr/bin/env bash
# A first page of 50 mixed run archives (every results format), cold,
# through the archive index, against the same archives parsed one after
# another, in one run: shows the page's parses running concurrently.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup
bench_build page_bench scruboreader_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ARCHIVES=${ARCHIVES:-50}
MEGABYTES=${MEGABYTES:-2}
REPEATS=${REPEATS:-3}
# One run directory per format, each with a results file of about
# MEGABYTES MB (the logs-only run has none). A new format is one line here.
python3 bench/resultsreader/gen_results.py "$work/json" "$work/yaml" "$MEGABYTES" >/dev/null
"$BUILD_DIR/bin/scruboreader_bench" gen "$work/clean" "$MEGABYTES"
for d in json yaml clean; do cp tests/data/runs/logs-only/TaskLog.Task-1 "$work/$d/"; done
sources=("$work/json" "$work/yaml" "$work/clean" tests/data/runs/logs-only)
"$BUILD_DIR/bin/page_bench" "$work/page" "$ARCHIVES" "$REPEATS" "${sources[@]}" > "$work/results"
awk -v n="$ARCHIVES" -v k="${#sources[@]}" '
  { t[$1] = $2 }
  END {
    printf "%d archives of %d formats, cold\n", n, k
    printf "page (concurrent) %8.3f s\nsequential        %8.3f s\nspeed-up          %8.2fx\n", t["page"], t["sequential"], t["sequential"] / t["page"]
  }' "$work/results"
