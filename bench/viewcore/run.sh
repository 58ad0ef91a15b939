#!/usr/bin/env bash
# JSON decoding and the results cache, in one run, over a MEGABYTES (default
# 20) MB results.json made of the sample archive's tasks repeated:
# 1. parse_json into the value type against boost::json::parse into its own
#    DOM on the same file (and the two writers), in one process taking turns
#    and again each decoder alone in a process of its own; target: ours at
#    least as fast;
# 2. parse_archive of a zip around that document: cold (no cache) against
#    the first call of a new archive over the stored cache; target: the
#    cached call at least 10x faster (and, shown apart, what the first use
#    of the whole document then costs: it is decoded on first need);
# 3. the results reader's whole parse of the document (decode, build the
#    results document, index its sections) against /usr/bin/python3
#    json.load alone; target: ours at least 2x faster.
# Every side runs once a round, in a process of its own (the in-process
# turns of 1. excepted), RUNS (default 9) rounds; the sides take turns
# within a round, so a neighbour's load on a shared machine falls on all of
# them. Not pinned: a first parse from the cache checks the file in parts
# side by side. Prints the table of each side's best and then of its median.
# Each of our programs runs twice a round: on glibc's allocator, and with
# the program's own allocator settings (jemalloc preloaded with the
# MALLOC_CONF that apps/zolto-logviewer/main.cpp sets), since that is what
# the viewer runs with; python3 runs as it is in both columns.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup
bench_build json_bench archive_bench resultsreader_bench
bin="$PWD/$BUILD_DIR/bin"
JEMALLOC=${JEMALLOC:-/usr/lib/x86_64-linux-gnu/libjemalloc.so.2}
PROGRAM_CONF=$(sed -n 's/.*malloc_conf = "\([^"]*\)".*/\1/p' apps/zolto-logviewer/main.cpp)
[ -f "$JEMALLOC" ] && [ -n "$PROGRAM_CONF" ] || { echo "no $JEMALLOC or no malloc_conf in main.cpp" >&2; exit 1; }
# run_as ALLOC COMMAND...: runs the command on glibc's allocator or on the
# program's (jemalloc), its output lines tagged "@glibc" / "@jemalloc".
run_as() {
  local alloc=$1
  shift
  if [ "$alloc" = glibc ]; then
    "$@" | sed 's/^\([^ ]*\) /\1@glibc /'
  else
    LD_PRELOAD="$JEMALLOC" MALLOC_CONF="$PROGRAM_CONF" "$@" | sed 's/^\([^ ]*\) /\1@jemalloc /'
  fi
}
both() { run_as glibc "$@"; run_as jemalloc "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
MEGABYTES=${MEGABYTES:-20}
RUNS=${RUNS:-9}
SAMPLE=${SAMPLE:-tests/data/archives/nightly.zip}
[ -f "$SAMPLE" ] || SAMPLE=tests/data/archives/nightly.zip

/usr/bin/python3 bench/viewcore/make_doc.py "$SAMPLE" "$work/doc" "$MEGABYTES"
"$bin/archive_bench" zip-results "$work/doc/results.json" "$work/res.zip"
ls -l "$work/doc/results.json" | awk '{ printf "results.json: %.1f MB\n", $5 / 1e6 }'
echo "$RUNS rounds, each side's run a process of its own"
{
  for round in $(seq "$RUNS"); do
    both "$bin/json_bench" "$work/doc/results.json" 1
    # Each decoder alone in a process of its own, as a program runs one:
    # in the process above each side's allocations land where the other's
    # tree was just freed.
    for side in ours boost; do
      both "$bin/json_bench" "$work/doc/results.json" 1 "$side" | sed -n 's/^\([a-z]*\)-decode@\([a-z]*\) /\1-alone@\2 /p'
    done
    for alloc in glibc jemalloc; do
      rm -rf "$work/parse"; mkdir "$work/parse"
      run_as "$alloc" "$bin/archive_bench" parse "$work/res.zip" "$work/parse" 1
    done
    both "$bin/resultsreader_bench" "$work/doc" 1
    /usr/bin/python3 bench/resultsreader/python_decode.py json "$work/doc/results.json" 1 |
      sed 's/^\([^ ]*\) \(.*\)/\1@glibc \2\n\1@jemalloc \2/'
    # Peak resident sizes of one whole parse each (kB), for the footprint.
    /usr/bin/time -f "peak-ours@glibc %M" "$bin/resultsreader_bench" "$work/doc" 1 2>&1 >/dev/null | tail -1
    /usr/bin/time -f "peak-ours@jemalloc %M" env LD_PRELOAD="$JEMALLOC" MALLOC_CONF="$PROGRAM_CONF" \
      "$bin/resultsreader_bench" "$work/doc" 1 2>&1 >/dev/null | tail -1
    /usr/bin/time -f "peak-python@glibc %M" /usr/bin/python3 bench/resultsreader/python_decode.py json \
      "$work/doc/results.json" 1 2>&1 >/dev/null | tail -1
  done
} > "$work/results"
ls -l "$work/parse/stored/res/"* 2>/dev/null | awk '/cached/ { printf "cache file: %.1f MB\n", $5 / 1e6 }'
bench_summary '
  { take($1, $2) }
  function ratio(peer, ours, a) { return stat(peer "@" a, mode) / stat(ours "@" a, mode) }
  function row(label, ours, peer) {
    printf "%-34s %9.4f %9.4f %8.2fx %8.2fx\n", label, stat(ours "@glibc", mode), stat(ours "@jemalloc", mode),
      ratio(peer, ours, "glibc"), ratio(peer, ours, "jemalloc")
  }
  function peer(label, name) { printf "%-34s %9.4f %9.4f\n", label, stat(name "@glibc", mode), stat(name "@jemalloc", mode) }
  END {
    for (m = 1; m <= 2; m++) {
      mode = m == 1 ? "best" : "median"
      printf "%-34s %9s %9s %9s %9s\n", mode " of " runs("python-json@glibc"), "glibc s", "jemalloc", "peer/ours",
        "(jemalloc)"
      row("decode: parse_json", "ours-decode", "boost-decode")
      peer("decode: boost::json::parse", "boost-decode")
      row("decode alone, own process", "ours-alone", "boost-alone")
      peer("boost::json::parse alone", "boost-alone")
      row("write: to_json", "ours-encode", "boost-encode")
      peer("write: boost::json::serialize", "boost-encode")
      row("parse_archive: first from cache", "cached-first", "cold")
      peer("parse_archive: cold", "cold")
      peer("then first full use (sections)", "cached-full")
      row("results reader: whole parse", "ours-json", "python-json")
      peer("python3 json.load", "python-json")
    }
    printf "peak resident size of a whole parse (median, highest): ours %.0f, %.0f MB (glibc), %.0f, %.0f MB (jemalloc);" \
      " python3 json.load %.0f, %.0f MB\n", median("peak-ours@glibc") / 1024, highest("peak-ours@glibc") / 1024,
      median("peak-ours@jemalloc") / 1024, highest("peak-ours@jemalloc") / 1024,
      median("peak-python@glibc") / 1024, highest("peak-python@glibc") / 1024
    print "targets: decode >= 1.0x boost, first from cache >= 10x faster than cold, whole parse >= 2x python"
  }' "$work/results"
