#!/usr/bin/env bash
# Run archive benchmarks, in one run:
# 1. whole extraction of a generated 500 MB, 10,000-member zip through
#    Archive.extract_archive against `unzip -q -o` of the same zip (wall time
#    and peak memory of each as a child process, RUNS (default 9) runs of
#    each, taking turns, not pinned: ours inflates members side by side;
#    best and median); target: ours at least as fast as unzip;
# 2. parse_archive of a zip around a generated 20 MB results.json: cold (no
#    cache) against a cached one; target: cached at least 10x faster.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup unzip
bench_build archive_bench
bench="$PWD/$BUILD_DIR/bin/archive_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
MEGABYTES=${MEGABYTES:-500}
MEMBERS=${MEMBERS:-10000}
RUNS=${RUNS:-9}

"$bench" gen "$work/run.zip" "$MEGABYTES" "$MEMBERS"
ls -l "$work/run.zip" | awk -v mb="$MEGABYTES" -v n="$MEMBERS" '{ printf "archive: %d members, %d MB of logs, %.0f MB zipped\n", n, mb, $5 / 1e6 }'
: > "$work/extract"
for i in $(seq "$RUNS"); do
  rm -rf "$work/ours" "$work/unzip"; mkdir "$work/ours" "$work/unzip"
  echo "ours $("$bench" measure "$bench" extract "$work/run.zip" "$work/ours")" >> "$work/extract"
  echo "unzip $("$bench" measure "$(command -v unzip)" -q -o "$work/run.zip" -d "$work/unzip")" >> "$work/extract"
done
cmp <(cd "$work/ours/run" && find . -type f ! -name '.*' -exec md5sum {} + | sort -k2) \
    <(cd "$work/unzip" && find . -type f -exec md5sum {} + | sort -k2) >/dev/null || { echo "extracted trees differ"; exit 1; }
rm -rf "$work/ours" "$work/unzip" "$work/run.zip"
bench_summary '
  { take($1, $2); take($1 "-peak", $3) }
  END {
    printf "%-8s %8s %10s %12s\n", "extract", "best s", "median s", "peak MiB"
    printf "%-8s %8.3f %10.3f %12.1f\n", "ours", best("ours"), median("ours"), highest("ours-peak") / 1024
    printf "%-8s %8.3f %10.3f %12.1f\n", "unzip", best("unzip"), median("unzip"), highest("unzip-peak") / 1024
    printf "unzip / ours wall time: best %.1fx, median %.1fx (of %d runs each)\n", best("unzip") / best("ours"),
      median("unzip") / median("ours"), runs("ours")
  }' "$work/extract"

/usr/bin/python3 bench/resultsreader/gen_results.py "$work/json" "$work/yaml" 20
"$bench" zip-results "$work/json/results.json" "$work/res.zip"
mkdir "$work/parse"
"$bench" parse "$work/res.zip" "$work/parse" 5 > "$work/parse.txt"
awk '
  { t[$1] = $2 }
  END {
    printf "%-13s %10s %8s\n", "parse", "median s", "cold /"
    printf "%-13s %10.4f %8s\n", "cold", t["cold"], "1.0x"
    printf "%-13s %10.4f %7.1fx\n", "cached-first", t["cached-first"], t["cold"] / t["cached-first"]
    printf "%-13s %10.6f %7.0fx\n", "cached-again", t["cached-again"], t["cold"] / t["cached-again"]
  }' "$work/parse.txt"
