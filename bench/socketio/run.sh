#!/usr/bin/env bash
# Broadcast benchmark: deliveries per second and latency (p50/p99) to 100 and
# 1,000 WebSocket clients, each server pinned to one core, against
# python-socketio (aiohttp) and the npm reference server in the same run.
# Usage: bench/socketio/run.sh [BUILD_DIR]   (run install-peers.sh first)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${1:-$HERE/../../build}"
SERVER_CORE="${SERVER_CORE:-0}"
LOAD_CORES="${LOAD_CORES:-1-4}"
SIZE="${SIZE:-100}"
WORKERS="${WORKERS:-4}"
RATE="${RATE:-10000}"  # deliveries/s of the latency phase
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
declare -A PEERS=(
  [zolto]="$BUILD/bin/sio-test-server"
  [python]="/usr/bin/python3 $HERE/peer_python.py"
  [node]="node $HERE/peer_node.mjs"
)
port=23410  # below the ephemeral range the clients use
for clients_count in "100 1000" "1000 200"; do
  read -r clients count <<<"$clients_count"
  for name in zolto node python; do
    port=$((port + 1))
    taskset -c "$SERVER_CORE" ${PEERS[$name]} "$port" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.2; done
    cpu0=$(cpu_ticks "$pid")
    result=$(taskset -c "$LOAD_CORES" node "$HERE/loadgen.mjs" "http://127.0.0.1:$port" "$clients" "$count" "$SIZE" "$WORKERS" "$RATE" 3 || echo '{"error":"failed"}')
    cpu=$(( $(cpu_ticks "$pid") - cpu0 ))
    kill "$pid"; wait "$pid" 2>/dev/null || true
    # server_cpu_s: the server's CPU time over the whole run (connections included)
    echo "{\"server\":\"$name\",\"server_cpu_s\":$(awk "BEGIN{print $cpu/$(getconf CLK_TCK)}"),${result#\{}"
  done
done
