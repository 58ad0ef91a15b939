#!/usr/bin/env bash
# The viewer's server over big runs and small zips that cost a parser much
# (bench/viewer/make_big_hostile.py), in phases (bench/viewer/big_hostile.py):
#   cases      CLIENTS (default 20) clients open the CASES-case run (default
#              100,000: a 27 MB xunit.xml) at once
#   million    the MILLION-case run (default 1,000,000 one-line cases)
#   robot      a keyword's section page of each of three runs of ROBOT_MSGS
#              (default 2,000,000) robot messages in ROBOT_TESTS (1) tests of
#              one keyword each, then ROBOT_SETTLE (20) s idle
#   details    a result-details report whose root has DETAILS_NS (10,000)
#              attributes before its xmlns and as many children, opened
#              DETAILS_REQUESTS (2) times
#   namespace  an xunit suite of NS (200,000) attributes and NS namespace-
#              prefixed children
# PHASES (default all five, in that order) picks some. A probe process asks
# for the oldest run's one-entry page every 50 ms throughout. Prints each
# request, then a table per phase: its time, the probe's worst and p99 wait,
# the server's peak (VmHWM) and end resident size; then how long SIGTERM
# takes to end the server (at most STOP_WAIT, default 60 s; then
# SIGKILL).
# Targets: the probe never waits 250 ms; the million-case phase's peak under
# 1.5 GB with --max-parse-memory 1G; resident size under 900 MB 20 s after
# the robot pages.
#   MAX_PARSE_MEMORY (default 1G) is passed as --max-parse-memory when
#     `serve --help` lists that option; MAX_PARSE_MEMORY= passes nothing.
#   PHASE_TIMEOUT (default 300 s) bounds each phase: what is unanswered by
#     then is reported "timed out" and the next phase starts.
#   MODE=temporary (default) or MODE=kept (--unzip-dir --result-store)
#   BIN=path/to/zolto-logviewer skips the Release build.
#   A quick run: CASES=10000 MILLION=100000 ROBOT_MSGS=200000 NS=20000
#     DETAILS_NS=2000 ROBOT_SETTLE=5 PHASE_TIMEOUT=60
# Data goes to a folder made under $TMPDIR (about 470 MB with the robot
# files extracted), removed at the end. The server is stopped once its
# resident size passes CAP_MB (default 6000) or the machine has less than
# 3 GB available.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
source bench/viewer/lib.sh
viewer_bench_setup
CASES=${CASES:-100000}
MILLION=${MILLION:-1000000}
ROBOT_MSGS=${ROBOT_MSGS:-2000000}
ROBOT_TESTS=${ROBOT_TESTS:-1}
NS=${NS:-200000}
DETAILS_NS=${DETAILS_NS:-10000}
PHASES=${PHASES:-cases million robot details namespace}
MAX_PARSE_MEMORY=${MAX_PARSE_MEMORY-1G}
MODE=${MODE:-temporary}
PORT=${PORT:-18640}
CAP_MB=${CAP_MB:-6000}
STOP_WAIT=${STOP_WAIT:-60}
export CLIENTS=${CLIENTS:-20} ROBOT_SETTLE=${ROBOT_SETTLE:-20} PHASE_TIMEOUT=${PHASE_TIMEOUT:-300}
export DETAILS_REQUESTS=${DETAILS_REQUESTS:-2}

echo "scale: CASES=$CASES MILLION=$MILLION ROBOT_MSGS=$ROBOT_MSGS ROBOT_TESTS=$ROBOT_TESTS NS=$NS DETAILS_NS=$DETAILS_NS CLIENTS=$CLIENTS"
python3 bench/viewer/make_big_hostile.py "$work/archives" "$CASES" "$MILLION" "$ROBOT_MSGS" "$NS" "$DETAILS_NS" "$ROBOT_TESTS"

args=(serve --archive-dir "$work/archives" --port "$PORT")
if [ -n "$MAX_PARSE_MEMORY" ]; then
  if "$BIN" serve --help | grep -q -- --max-parse-memory; then
    args+=(--max-parse-memory "$MAX_PARSE_MEMORY")
  else
    echo "note: this server has no --max-parse-memory option; run without it"
  fi
fi
[ "$MODE" = kept ] && mkdir -p "$work/unzip" && args+=(--unzip-dir "$work/unzip" --result-store)
echo "server: ${args[*]:3} (mode $MODE); machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/tmp"
TMPDIR="$work/tmp" serve_viewer "$work/out" "${args[@]}"
guard_rss "$CAP_MB"

# shellcheck disable=SC2086 # PHASES is a list of words
python3 bench/viewer/big_hostile.py "http://127.0.0.1:$PORT" "$server_pid" $PHASES
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
grep -i "warning\|error" "$work/out" | sed "s/^[^%]*//" | cut -c1-200 | sort | uniq -c | sort -rn | head -20 || true
if kill -0 "$server_pid" 2>/dev/null; then
  time_sigterm "$work/out" "$STOP_WAIT"
  if [ -n "$server_pid" ]; then echo "so it is killed (SIGKILL)"; fi
else
  echo "SIGTERM: the server had already ended"
  server_pid=""
fi
