#!/usr/bin/env bash
# The viewer's server under load, against nginx serving the same answers as
# static files, in one run:
#  1. start-up over N (default 2000) generated archives, against
#     `find DIR -name '*.zip' -printf '%T@ %p\n' | sort -n` over the same tree;
#  2. requests per second and p99 latency with wrk (32 connections,
#     loopback) for a results page of 10 with the results cache on, and for
#     a section log page;
#  3. the server's resident size after the first results page and after
#     paging through all N archives (pages of 100).
# N=20000 runs the same over 20,000 archives.
# Installs wrk and nginx (Debian packages) when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
bench_setup wrk nginx
JOBS=${JOBS:-4} bench_build zolto-logviewer
BIN="$PWD/$BUILD_DIR/bin/zolto-logviewer"

N=${N:-2000}
DURATION=${DURATION:-10s}
PORT=${PORT:-18500}
NGINX_PORT=$((PORT + 1))
work=$(mktemp -d)
server_pid=""
nginx_conf=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_conf" ] && nginx -c "$nginx_conf" -s stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 bench/viewer/make_archives.py tests/data/archives/nightly.zip "$work/archives" "$N"
sync

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# --- servers for the runs below
start_server() {  # $1: extra options; sets server_pid, waits for the address line
  rm -rf "$work/tmp" "$work/out"; mkdir -p "$work/tmp"
  TMPDIR="$work/tmp" "$BIN" serve --archive-dir "$work/archives" --port "$PORT" $1 > "$work/out" 2>&1 &
  server_pid=$!
  until grep -q "Serving" "$work/out" 2>/dev/null; do
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/out"; exit 1; }
    sleep 0.002
  done
}
stop_server() { kill "$server_pid"; wait "$server_pid" || true; server_pid=""; }

# Start-up is timed from launch until the address line arrives through a
# FIFO (held open here, so the server never writes to a closed pipe).
time_startup() {  # $1: the TMPDIR the working directories go to
  local tmp=${1:-$work/tmp}
  rm -rf "$tmp" "$work/fifo"; mkdir -p "$tmp"; mkfifo "$work/fifo"
  exec 3<>"$work/fifo"
  local t0 t1 line
  t0=$(now)
  TMPDIR="$tmp" "$BIN" serve --archive-dir "$work/archives" --port "$PORT" > "$work/fifo" 2>&1 &
  server_pid=$!
  while read -r -u 3 line; do [[ $line == *Serving* ]] && break; done
  t1=$(now)
  stop_server
  exec 3<&-
  rm -rf "$tmp"
  calc "$t1 - $t0"
}
# --- start-up: N archives indexed, 5 runs each, medians
ours=(); finds=()
for i in 1 2 3 4 5; do
  ours+=("$(time_startup)")
  t0=$(now); find "$work/archives" -name '*.zip' -printf '%T@ %p\n' | sort -n > /dev/null; t1=$(now)
  finds+=("$(calc "$t1 - $t0")")
done
startup=$(printf '%s\n' "${ours[@]}" | median)
# The same with the working directories on tmpfs, where making 2,000 of them costs less.
shm=()
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  for i in 1 2 3 4 5; do shm+=("$(time_startup "/dev/shm/zolto-bench.$$")"); done
fi
findsort=$(printf '%s\n' "${finds[@]}" | median)

# --- throughput
start_server "--result-store"
base="http://127.0.0.1:$PORT"
page="/results?offset=0&limit=10"
section="/results/LOG$(printf '%07d' "$N")/sections/7?offset=0&limit=1000"
mkdir -p "$work/static"
curl -sf "$base$page" > "$work/static/page.json"      # parses and writes the caches
curl -sf "$base$page" > "$work/static/page.json"      # as served from the caches
curl -sf "$base$section" > "$work/static/section.json"

nginx_conf="$work/nginx.conf"
cat > "$nginx_conf" <<CONF
worker_processes ${NGINX_WORKERS:-1};
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { application/json json; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/static;
  }
}
CONF
nginx -c "$nginx_conf"

load() {  # URL -> "requests-per-second p99-in-ms"
  wrk -t4 -c32 -d"$DURATION" --latency "$1" | awk '
    function ms(t) { if (t ~ /us$/) return t / 1000; if (t ~ /ms$/) return t + 0; if (t ~ /s$/) return t * 1000; return t }
    /Requests\/sec/ { r = $2 }
    $1 == "99%" { p = ms($2) }
    END { print r, p }'
}
read -r ours_page ours_page_p99 < <(load "$base$page")
read -r ours_section ours_section_p99 < <(load "$base$section")
read -r nginx_page nginx_page_p99 < <(load "http://127.0.0.1:$NGINX_PORT/page.json")
read -r nginx_section nginx_section_p99 < <(load "http://127.0.0.1:$NGINX_PORT/section.json")

stop_server

# --- resident size: after the first page, then after paging through every archive
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
start_server ""
curl -sf "$base/results?offset=0&limit=10" > /dev/null
rss_first=$(rss_kb)
for ((offset = 0; offset < N; offset += 100)); do
  curl -sf "$base/results?offset=$offset&limit=100" > /dev/null
done
curl -sf "$base/results?offset=0&limit=10" > /dev/null
rss_all=$(rss_kb)
stop_server

printf 'archives: %s   page body: %s bytes   section body: %s bytes   nginx workers: %s\n' \
  "$N" "$(stat -c %s "$work/static/page.json")" "$(stat -c %s "$work/static/section.json")" "${NGINX_WORKERS:-1}"
printf 'start-up           ours %8.3f s   find|sort %8.3f s   ratio %6.2f (target <= 1.5)\n' \
  "$startup" "$findsort" "$(calc "$startup / $findsort")"
if [ "${#shm[@]}" -gt 0 ]; then
  shm_startup=$(printf '%s\n' "${shm[@]}" | median)
  printf 'start-up, tmpfs    ours %8.3f s   ratio %6.2f (TMPDIR on /dev/shm)\n' "$shm_startup" "$(calc "$shm_startup / $findsort")"
fi
printf 'page of 10, cached ours %8.0f rps  nginx %9.0f rps  ratio %6.3f (target >= 0.2)\n' \
  "$ours_page" "$nginx_page" "$(calc "$ours_page / $nginx_page")"
printf 'section log page   ours %8.0f rps  nginx %9.0f rps  ratio %6.3f (target >= 0.5)\n' \
  "$ours_section" "$nginx_section" "$(calc "$ours_section / $nginx_section")"
printf 'p99 latency        page ours %7.2f ms  nginx %7.2f ms   section ours %7.2f ms  nginx %7.2f ms  (target within 3x)\n' \
  "$ours_page_p99" "$nginx_page_p99" "$ours_section_p99" "$nginx_section_p99"
printf 'resident size      first page %7.1f MB   after all %s archives %7.1f MB   ratio %5.2f (target <= 2)\n' \
  "$(calc "$rss_first / 1024")" "$N" "$(calc "$rss_all / 1024")" "$(calc "$rss_all / $rss_first")"
