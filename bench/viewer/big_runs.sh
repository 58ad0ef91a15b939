#!/usr/bin/env bash
# The viewer's server with big runs, in one run:
#  1. while wrk loads the results list (64 connections), a probe asks for a
#     one-entry page every 50 ms; its p99 latency without and with one
#     client reading a BIG_MB (default 1024) MB file page by page
#     (target: the p99 grows less than 10x);
#  2. the server's resident size after the first and after 20 pages over a
#     run whose results document is DOC_MB (default 250) MB
#     (target: within 1.5x of the first).
# BIN=path/to/zolto-logviewer skips the Release build.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup wrk
if [ -z "${BIN:-}" ]; then
  JOBS=${JOBS:-4} bench_build zolto-logviewer
  BIN="$PWD/$BUILD_DIR/bin/zolto-logviewer"
fi
N=${N:-200}
BIG_MB=${BIG_MB:-1024}
DOC_MB=${DOC_MB:-250}
DURATION=${DURATION:-10}
PORT=${PORT:-18600}
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 bench/viewer/make_archives.py tests/data/archives/nightly.zip "$work/archives" "$N"
# The big runs: a task log of BIG_MB and a results document of DOC_MB, newest of all.
python3 - "$work/archives" "$BIG_MB" <<'PY'
import os, sys, zipfile
target, big_mb = sys.argv[1], int(sys.argv[2])
sample = zipfile.ZipFile("tests/data/archives/nightly.zip")
with zipfile.ZipFile(os.path.join(target, "biglog.zip"), "w", zipfile.ZIP_STORED) as z:
    for name in sample.namelist():
        z.writestr(name, sample.read(name))
    line = ("%-99s\n" % "2026-01-01T00:00:00: %TASK-INFO: a line of a big task log").encode()
    with z.open("big.log", "w", force_zip64=True) as out:
        for _ in range(big_mb * 1024 * 1024 // len(line)):
            out.write(line)
t = 1_900_000_000
os.utime(os.path.join(target, "biglog.zip"), (t, t))
PY
python3 bench/viewer/make_bigdoc.py tests/data/archives/nightly.zip "$work/archives/bigdoc.zip" "$DOC_MB" 1900000060

start_server() {
  mkdir -p "$work/tmp"
  TMPDIR="$work/tmp" "$BIN" serve --archive-dir "$work/archives" --port "$PORT" > "$work/out" 2>&1 &
  server_pid=$!
  until grep -q "Serving" "$work/out" 2>/dev/null; do
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/out"; exit 1; }
    sleep 0.01
  done
}
rss_kb() { awk '/VmRSS/ { print $2 }' "/proc/$server_pid/status"; }
base="http://127.0.0.1:$PORT"

# The probe: a one-entry page every 50 ms for DURATION seconds; prints the p99 in ms.
probe() {
  python3 - "$base" "$DURATION" <<'PY'
import sys, time, urllib.request
base, duration = sys.argv[1], float(sys.argv[2])
lat, end = [], time.time() + duration
while time.time() < end:
    t0 = time.time()
    urllib.request.urlopen(base + "/results?offset=5&limit=1", timeout=60).read()
    lat.append((time.time() - t0) * 1000)
    time.sleep(max(0, 0.05 - (time.time() - t0)))
lat.sort()
print("%.1f" % lat[min(len(lat) - 1, int(len(lat) * 0.99))])
PY
}
# One client reading big.log page by page (16 MiB pages, the answer cap).
reader() {
  local page=$((16 * 1024 * 1024)) offset=0 size=$((BIG_MB * 1024 * 1024))
  while [ "$offset" -lt "$size" ]; do
    curl -s -o /dev/null "$base/results/$biglog/file?name=big.log&offset=$offset&limit=$page" || true
    offset=$((offset + page))
  done
}

start_server
biglog=$(curl -s "$base/results?offset=1&limit=1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["results"][0]["result_id"])')
curl -s -o /dev/null "$base/results/$biglog/files"  # extracted before the runs
# (the list pages past the big runs: offset 2)
wrk -t4 -c64 -d"${DURATION}s" "$base/results?offset=2&limit=10" > "$work/wrk1" & wrk_pid=$!
quiet=$(probe); wait "$wrk_pid"
wrk -t4 -c64 -d"${DURATION}s" "$base/results?offset=2&limit=10" > "$work/wrk2" & wrk_pid=$!
reader & reader_pid=$!
loaded=$(probe); wait "$wrk_pid"; kill "$reader_pid" 2>/dev/null || true
echo "probe p99 under wrk -c64: ${quiet} ms; with a ${BIG_MB} MB file being read: ${loaded} ms (ratio $(awk "BEGIN { printf \"%.1f\", $loaded / $quiet }"), target < 10)"

# Paging the list over the big document: 20 pages that each parse it again.
curl -s -o /dev/null "$base/results?offset=0&limit=1"
first=$(rss_kb)
for i in $(seq 2 20); do curl -s -o /dev/null "$base/results?offset=0&limit=1"; done
last=$(rss_kb)
echo "resident size after 1 page over a ${DOC_MB} MB document: $((first / 1024)) MB; after 20: $((last / 1024)) MB (ratio $(awk "BEGIN { printf \"%.2f\", $last / $first }"), target <= 1.5)"
