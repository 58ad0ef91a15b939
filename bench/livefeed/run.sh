#!/usr/bin/env bash
# Live view benchmark: VIEWERS viewers follow one task log that grows at RATE
# lines/s for SECONDS s (delivered lines/s, append-to-viewer latency p50/p99,
# server CPU), against a python-socketio + aiohttp relay doing the same in
# the same run; then the idle cost of IDLE follows of quiet files (CPU over
# 10 s). Usage: bench/livefeed/run.sh   (from the repository root)
set -euo pipefail
source bench/common.sh
# SKIP_BUILD=1 BUILD_DIR=build: measure an existing build instead.
if [ -z "${SKIP_BUILD:-}" ]; then
  bench_setup python3-socketio python3-aiohttp
  bench_build zolto-logviewer zolto-fake-job
fi
HERE="$PWD/bench/livefeed"
VIEWERS="${VIEWERS:-100}" RATE="${RATE:-10000}" SECONDS_RUN="${SECONDS_RUN:-20}" IDLE="${IDLE:-200}"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
cpu_s() { awk "BEGIN{print $1/$(getconf CLK_TCK)}"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
port=23510
for name in zolto python; do
  for phase in load idle; do
    port=$((port + 1))
    dir="$work/$name-$phase/runinfo/run1"
    mkdir -p "$dir"
    : >"$dir/TaskLog.Task-1"
    for i in $(seq 0 $((IDLE - 1))); do echo quiet >"$dir/quiet-$i.log"; done
    if [ "$name" = zolto ]; then
      # The server needs the run's reporter: the fake job, sending nothing.
      "$BUILD_DIR/bin/zolto-fake-job" --runinfo "$dir" --subscribers 0 --start-delay-ms 3600000 >/dev/null &
      job=$!
      sleep 0.3
      HOME="$dir" "$BUILD_DIR/bin/zolto-logviewer" live --runinfo "$dir" --port "$port" >/dev/null 2>&1 &
    else
      /usr/bin/python3 "$HERE/peer_relay.py" "$port" "$dir" >/dev/null 2>&1 &
    fi
    pid=$!
    for _ in $(seq 100); do curl -s "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.1; done
    if [ "$phase" = load ]; then
      node "$HERE/viewers.mjs" "http://127.0.0.1:$port" "$VIEWERS" "$((SECONDS_RUN + 2))" TaskLog.Task-1 >"$work/out" &
      vpid=$!
      until grep -q ready "$work/out" 2>/dev/null; do sleep 0.1; done
      cpu0=$(cpu_ticks "$pid")
      written=$(python3 "$HERE/writer.py" "$dir/TaskLog.Task-1" "$RATE" "$SECONDS_RUN")
      wait "$vpid"
      cpu=$(( $(cpu_ticks "$pid") - cpu0 ))
      echo "{\"server\":\"$name\",\"phase\":\"load\",\"lines_written\":$written,\"server_cpu_s\":$(cpu_s $cpu),$(tail -1 "$work/out" | cut -c2-)"
    else
      node "$HERE/viewers.mjs" "http://127.0.0.1:$port" "$IDLE" 14 "quiet-{}.log" >"$work/out" &
      vpid=$!
      until grep -q ready "$work/out" 2>/dev/null; do sleep 0.1; done
      sleep 2
      cpu0=$(cpu_ticks "$pid")
      sleep 10
      cpu=$(( $(cpu_ticks "$pid") - cpu0 ))
      wait "$vpid"
      echo "{\"server\":\"$name\",\"phase\":\"idle\",\"follows\":$IDLE,\"server_cpu_s_over_10s\":$(cpu_s $cpu)}"
    fi
    kill "$pid"; wait "$pid" 2>/dev/null || true
    if [ "$name" = zolto ]; then kill "$job"; wait "$job" 2>/dev/null || true; fi
  done
done
