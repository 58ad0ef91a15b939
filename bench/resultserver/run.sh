#!/usr/bin/env bash
# The single-run server of a running job, in one run:
#  1. the fake job's section records (SECTIONS sections of INTERVAL_MS each,
#     default 2000 at once) broadcast to VIEWERS (default 100)
#     viewers: records/s and the record-to-viewer latency p50/p99;
#  2. the results list's refusal (400, the "running" body) under wrk, against
#     nginx returning the same 400 body (target: at least a third of nginx).
# Usage: bash bench/resultserver/run.sh   (from the repository root)
# Installs wrk and nginx (Debian packages) when missing.
set -euo pipefail
source bench/common.sh
if [ -z "${SKIP_BUILD:-}" ]; then
  bench_setup wrk nginx
  bench_build zolto-logviewer zolto-fake-job
fi
BUILD_DIR=${BUILD_DIR:-build-bench}
BIN="$PWD/$BUILD_DIR/bin"
HERE="$PWD/bench/resultserver"
VIEWERS=${VIEWERS:-100} SECTIONS=${SECTIONS:-2000} INTERVAL_MS=${INTERVAL_MS:-0} DURATION=${DURATION:-10s}
PORT=${PORT:-18600}
NGINX_PORT=$((PORT + 1))
work=$(mktemp -d)
pids=()
nginx_conf=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$nginx_conf" ] && nginx -c "$nginx_conf" -s stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
dir="$work/runinfo/run1"

# --- 1. broadcast: the job starts its records 5 s after the server subscribed
"$BIN/zolto-fake-job" --runinfo "$dir" --sections "$SECTIONS" --interval-ms "$INTERVAL_MS" --start-delay-ms 5000 \
  --linger-ms 600000 > "$work/job.out" &
pids+=($!)
until grep -q listening "$work/job.out" 2>/dev/null; do sleep 0.05; done
HOME="$dir" "$BIN/zolto-logviewer" live --runinfo "$dir" --port "$PORT" > "$work/server.out" 2>&1 &
pids+=($!)
until grep -q "Live view" "$work/server.out" 2>/dev/null; do sleep 0.05; done
node "$HERE/viewers.mjs" "http://127.0.0.1:$PORT" "$VIEWERS" > "$work/viewers.out"
broadcast=$(tail -1 "$work/viewers.out")

# --- 2. the refusal: the run has ended without --keep-alive, so it stays
body='{"detail": "Job is still running, please try liveview with socket connetion", "status": "running"}'
nginx_conf="$work/nginx.conf"
cat > "$nginx_conf" <<CONF
worker_processes ${NGINX_WORKERS:-1};
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { default_type application/json; return 400 '$body'; }
  }
}
CONF
nginx -c "$nginx_conf"
rps() { wrk -t4 -c32 -d"$DURATION" "$1" | awk '/Requests\/sec/ {print $2}'; }
[ "$(curl -s "http://127.0.0.1:$PORT/results")" = "$body" ] || { echo "unexpected refusal body" >&2; exit 1; }
[ "$(curl -s "http://127.0.0.1:$NGINX_PORT/results")" = "$body" ] || { echo "unexpected nginx body" >&2; exit 1; }
ours=$(rps "http://127.0.0.1:$PORT/results")
theirs=$(rps "http://127.0.0.1:$NGINX_PORT/results")

echo "broadcast: $broadcast"
printf 'refusal   ours %8.0f rps  nginx %9.0f rps  ratio %6.3f (target >= 0.333, nginx workers: %s)\n' \
  "$ours" "$theirs" "$(awk "BEGIN { print $ours / $theirs }")" "${NGINX_WORKERS:-1}"
