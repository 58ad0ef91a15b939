#!/usr/bin/env bash
# JSON decoding and the results cache, in one run, over a MEGABYTES (default
# 20) MB results.json made of the sample archive's tasks repeated:
# 1. parse_json into the value type against boost::json::parse into its own
#    DOM on the same file (and the two writers); target: ours at least as
#    fast;
# 2. parse_archive of a zip around that document: cold (no cache) against
#    the first call of a new archive over the stored cache; target: the
#    cached call at least 10x faster (and, shown apart, what the first use
#    of the whole document then costs: it is decoded on first need);
# 3. the results reader's whole parse of the document (decode, build the
#    results document, index its sections) against /usr/bin/python3
#    json.load alone; target: ours at least 2x faster.
# Every side takes the best of its rounds; rounds alternate the sides, so a
# neighbour's load on a shared machine falls on all of them.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup
bench_build json_bench archive_bench resultsreader_bench
bin="$PWD/$BUILD_DIR/bin"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
MEGABYTES=${MEGABYTES:-20}
REPEATS=${REPEATS:-3}
ROUNDS=${ROUNDS:-3}
SAMPLE=${SAMPLE:-tests/data/archives/nightly.zip}
[ -f "$SAMPLE" ] || SAMPLE=tests/data/archives/nightly.zip

/usr/bin/python3 bench/viewcore/make_doc.py "$SAMPLE" "$work/doc" "$MEGABYTES"
"$bin/archive_bench" zip-results "$work/doc/results.json" "$work/res.zip"
ls -l "$work/doc/results.json" | awk '{ printf "results.json: %.1f MB\n", $5 / 1e6 }'
{
  for round in $(seq "$ROUNDS"); do
    "$bin/json_bench" "$work/doc/results.json" "$REPEATS"
    rm -rf "$work/parse"; mkdir "$work/parse"
    "$bin/archive_bench" parse "$work/res.zip" "$work/parse" "$REPEATS"
    "$bin/resultsreader_bench" "$work/doc" "$REPEATS"
    /usr/bin/python3 bench/resultsreader/python_decode.py json "$work/doc/results.json" "$REPEATS"
  done
} > "$work/results"
ls -l "$work/parse/stored/res/"* 2>/dev/null | awk '/cached/ { printf "cache file: %.1f MB\n", $5 / 1e6 }'
awk '
  { if (!($1 in t) || $2 < t[$1]) t[$1] = $2 }
  END {
    printf "%-34s %10s %14s\n", "", "best s", "peer / ours"
    printf "%-34s %10.4f %13.2fx\n", "decode: parse_json", t["ours-decode"], t["boost-decode"] / t["ours-decode"]
    printf "%-34s %10.4f\n", "decode: boost::json::parse", t["boost-decode"]
    printf "%-34s %10.4f %13.2fx\n", "write: to_json", t["ours-encode"], t["boost-encode"] / t["ours-encode"]
    printf "%-34s %10.4f\n", "write: boost::json::serialize", t["boost-encode"]
    printf "%-34s %10.4f %13.2fx\n", "parse_archive: first from cache", t["cached-first"], t["cold"] / t["cached-first"]
    printf "%-34s %10.4f\n", "parse_archive: cold", t["cold"]
    printf "%-34s %10.4f\n", "then first full use (sections)", t["cached-full"]
    printf "%-34s %10.4f %13.2fx\n", "results reader: whole parse", t["ours-json"], t["python-json"] / t["ours-json"]
    printf "%-34s %10.4f\n", "python3 json.load", t["python-json"]
    print "targets: decode >= 1.0x boost, first from cache >= 10x faster than cold, whole parse >= 2x python"
  }' "$work/results"
