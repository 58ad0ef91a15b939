#!/usr/bin/env bash
# The server's resident size while paging the results list over a run whose
# results document is DOC_MB (default 250) MB: the resident size after each
# page, the peak, and the wall time of the pages. The same measurement as the
# second part of big_runs.sh, page by page, for comparing allocators:
#   BIN=path/to/zolto-logviewer PAGES=20 bench/viewer/doc_rss.sh
# The server runs under the environment given (LD_PRELOAD, MALLOC_CONF, ...).
# WORK=dir keeps the generated archives there across runs. The server is
# stopped once its resident size passes CAP_MB (default 14000) or the
# machine has less than 3 GB available, so a growing server cannot take the
# machine down.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/viewer/lib.sh
: "${BIN:?BIN=path/to/zolto-logviewer}"
DOC_MB=${DOC_MB:-250}
PAGES=${PAGES:-20}
PORT=${PORT:-18610}
CAP_MB=${CAP_MB:-14000}
WORK=${WORK:-$(mktemp -d)}
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$WORK/tmp"
}
trap cleanup EXIT

if [ ! -f "$WORK/archives/bigdoc.zip" ]; then
  python3 bench/viewer/make_archives.py tests/data/archives/nightly.zip "$WORK/archives" 5
  python3 bench/viewer/make_bigdoc.py tests/data/archives/nightly.zip "$WORK/archives/bigdoc.zip" "$DOC_MB" 1900000060
fi

mkdir -p "$WORK/tmp"
TMPDIR="$WORK/tmp" serve_viewer "$WORK/out" serve --archive-dir "$WORK/archives" --port "$PORT"
status() { awk -v k="$1:" '$1 == k { print int($2 / 1024) }' "/proc/$server_pid/status" 2>/dev/null || echo 0; }
guard_rss "$CAP_MB"

base="http://127.0.0.1:$PORT"
rss=()
t0=$(date +%s.%N)
for i in $(seq 1 "$PAGES"); do
  curl -sf -o /dev/null "$base/results?offset=0&limit=1" || { echo "page $i failed"; break; }
  rss+=("$(status VmRSS)")
  [ "$i" -eq 1 ] && t1=$(date +%s.%N)
done
t2=$(date +%s.%N)
sleep 2
cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "user %.1f s, sys %.1f s", $14 / hz, $15 / hz }' "/proc/$server_pid/stat" 2>/dev/null || echo "?")
settled=$(status VmRSS)
peak=$(status VmHWM)
kill "$guard_pid" 2>/dev/null || true
echo "rss_mb per page: ${rss[*]}"
echo "first=${rss[0]} MB last=${rss[-1]} MB (after 2 s: ${settled} MB) peak=${peak} MB ratio=$(awk "BEGIN { printf \"%.2f\", ${rss[-1]} / ${rss[0]} }")"
echo
echo "time: first page $(awk "BEGIN { printf \"%.1f\", $t1 - $t0 }") s; ${#rss[@]} pages $(awk "BEGIN { printf \"%.1f\", $t2 - $t0 }") s (server cpu: $cpu)"
