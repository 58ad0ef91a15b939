#!/usr/bin/env bash
# Whole parse of a generated 100 MB robot output.xml (20,000 tests with
# keywords and messages; read, check, build the results document, index
# its sections) against the host runtime's xml.etree.ElementTree parse
# plus the same child queries (/usr/bin/python3), in one run, with each
# side's peak memory. Targets: ours at least 10 times faster; our peak
# memory at most 3 times the file's size.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup
bench_build robotreader_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
MEGABYTES=${MEGABYTES:-100}
TESTS=${TESTS:-20000}
REPEATS=${REPEATS:-3}
/usr/bin/python3 bench/robotreader/gen_output.py "$work" "$MEGABYTES" "$TESTS"
size=$(stat -c %s "$work/output.xml")
awk -v s="$size" -v t="$TESTS" 'BEGIN { printf "output.xml %.1f MB, %d tests\n", s / 1e6, t }'
# Rounds alternate ours and theirs, so a neighbour's load on a shared
# machine falls on both; each side keeps its best time and its largest
# peak.
{
  for round in 1 2 3; do
    "$BUILD_DIR/bin/robotreader_bench" "$work" "$REPEATS"
    /usr/bin/python3 bench/robotreader/python_etree.py "$work/output.xml" 1
  done
} > "$work/results"
awk -v size="$size" '
  /-rss/ { if ($2 > m[$1]) m[$1] = $2; next }
  { if (!($1 in t) || $2 < t[$1]) t[$1] = $2 }
  END {
    printf "%-8s %10s %14s %14s\n", "", "parse s", "peak MB", "peak/file"
    printf "%-8s %10.3f %14.1f %14.2f\n", "ours", t["ours"], m["ours-rss"] / 1e6, m["ours-rss"] / size
    printf "%-8s %10.3f %14.1f %14.2f\n", "python", t["python"], m["python-rss"] / 1e6, m["python-rss"] / size
    printf "speed-up %.1fx (target >= 10)\n", t["python"] / t["ours"]
  }' "$work/results"
