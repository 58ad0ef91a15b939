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
#   together   the big runs opened at once, a client each: xunit runs of
#              BIG_XUNIT cases (default 100,000 150,000 200,000 250,000
#              300,000), result-details reports of BIG_DETAILS scripts
#              (200 300: 55 and 83 MB) and a robot output of BIG_ROBOT_MB
#              (97, which the generator makes a 94 MB file) in
#              BIG_ROBOT_TESTS (20,000) tests
#   inturn     the same runs opened one after another
#   lists      the list pages LIST_PAGES (default "offset=0&limit=2
#              offset=0&limit=8 offset=0&limit=2"), the big runs first
#   copies     COPIES (16) copies of an xunit run of COPY_CASES (200,000)
#              cases opened in turn, then SETTLE (5) s idle
# The last fourteen (cached, small, leavers, sections, smallwait, killed, retry, stop,
# listed and the five below) start servers of their own (the first of them stops the first nine phases' server), with the
# same --max-parse-memory (SECTIONS_MEMORY apart), and restart
# them so that nothing of a run is in memory; kept mode is --unzip-dir
# --result-store (the server writes each run's document as
# cached_results.json beside its extracted files). Their runs are copies of
# the nightly sample whose results.json is DOC_MB (45: an 86 MB document),
# doc01.. (CACHED or LEAVERS of them, whichever is more), and next.zip, of
# NEXT_MB (40):
#   cached     kept mode: the first CACHED (10) runs opened once each in
#              turn (writing their caches); restarted, all of them at once,
#              a client each, from their caches
#   small      kept mode, restarted: the same runs opened at once and,
#              SMALL_AFTER (0.5) s later, the smoke sample's 11 KB document
#   leavers    temporary mode: next.zip opened on an idle server; restarted,
#              LEAVERS (11) clients open a run each and close the socket
#              after LEAVE_AFTER (3) s, then next.zip is opened again; the
#              server's CPU seconds over the LEAVE_WATCH (25) s after they
#              left
#   sections   kept mode: doc01's document opened, then, restarted with
#              --max-parse-memory SECTIONS_MEMORY (default SECTIONS_FACTOR
#              times that document's size: 4, which lets kept runs go while
#              each page still fits (at 3 decoding the document does not
#              fit); 6 below SCALE=0.5, where it needs more), its section
#              pages asked by SECTION_CLIENTS (8) clients at once,
#              SECTION_REQUESTS (50) each, client k the k-th of SECTION_IDS
#              ("1 2 3 4 5 6 7 8"); answers by status, their times, and the
#              server's exit status if it ended by itself
#   smallwait  temporary mode, restarted: SMALLWAIT_RUNS (13) big runs
#              opened at once (the big runs of together, the million-case
#              run, then doc01..), and, SMALL_AFTER s later, the smoke
#              sample's document and /files of logs-only.zip asked
#              SMALLWAIT_ASKS (5) times each, SMALLWAIT_EVERY (1) s apart
#   killed     kept mode under --max-parse-memory KILLED_MEMORY (525M, about
#              1.2 times what next.zip needs), KILLED_TRIES (10) times:
#              next.zip's folder removed, the server restarted, three clients
#              ask its document and one a section, all four killed (sockets
#              reset) as soon as its cache's temporary file appears, and a
#              second later its document asked (KILLED_WAIT, 60 s, at most)
#   retry      temporary mode: the one-entry list page and the first section
#              page of retry.zip (RETRY_MB, 100: a results.json of that
#              size), each asked once untimed, then, restarted, by a client
#              with a RETRY_TIMEOUT (1) s timeout asking again until answered
#   stop       temporary mode: STOPS (4) runs whose results.json is STOP_MB
#              (90: 94 MB) opened at once, a client each, and STOP_AFTER
#              (1.5) s later SIGTERM: the time from the signal to the exit,
#              and when each client got its close or answer; then the same
#              with the documents and first sections of TERMS (3) runs of
#              TERM_MB (100), a client each
#   listed     temporary mode: listed.zip, a copy of the nightly sample whose
#              results.json is LISTED_MB (125), listed, then its document
#              opened: at 1G its parsed run fits the bound, its whole text
#              beside the run does not, so the document is streamed
# Five more, on servers of their own under --max-parse-memory STREAM_MEMORY
# (400M), where doc01's whole document does not fit beside its run; each
# ask by curl, given up after ASK_WAIT (120) s:
#   slowreader doc01's first section, doc02's first section and doc01's
#              document asked in turn; restarted, the same while a client
#              reads doc01's document at READ_RATE (300k) a second
#   streamedretry
#              doc01's document asked once untimed; restarted, by a client
#              with a STREAMED_TIMEOUT (1) s timeout again and again until
#              the whole answer came, STREAMED_WAIT (60) s at most
#   oneparse   doc01's document asked twice, then HEAD, on a server under
#              FIT_MEMORY (4G), then on one under STREAM_MEMORY: the server's
#              CPU and the log's "Parsing" lines per ask
#   bigfile    kept mode: doc01's document asked once (its cache written),
#              then BIGFILE_CLIENTS (8) wrk clients for BIGFILE_SECONDS (5) s
#              against the server, then against nginx (NGINX_WORKERS, auto)
#              serving that cache file on NGINX_PORT (PORT + 1)
#   twelve     doc01's document asked once; restarted, by TWELVE (12)
#              clients at once: the server's CPU, the log's parse starts,
#              the files the server wrote
# PHASES (default all twenty-three, in that order) picks some. A probe process asks
# for the oldest run's one-entry page every 50 ms throughout. Prints each
# request, then a table per phase: its time, the probe's worst and p99 wait,
# the server's peak (VmHWM) and end resident size; then the targets' lines,
# the resident size SETTLE s after the last phase, and how long SIGTERM
# takes to end the server (at most STOP_WAIT, default 60 s; then SIGKILL).
# Targets: the probe never waits 250 ms; the million-case phase's peak under
# 1.5 GB with --max-parse-memory 1G; resident size under 900 MB 20 s after
# the robot pages; every big run that opens in turn opens together; list
# pages after the first under 0.5 s; the peak over the together, inturn,
# lists and copies phases under 1.5 GB; resident size under 1.5 GB after
# the copies. For cached, small, leavers and sections: no crash; the peak
# under 1.35 GB in each; the probe's worst under 250 ms; the small run's
# document under 0.5 s while the big ones wait; next.zip after the leavers
# within 1.5 times its open on the idle server; in smallwait, the small
# document and /files each under 0.5 s while the big runs open; in killed,
# every document asked again answered; in retry, each page answered within
# twice its untimed time. For stop: the server exits within 1 s of SIGTERM,
# and every client has its close by then. For listed: the run listed
# completed, its document answered 200 and parsing as JSON, the server's
# peak under the bound + 300 MB. For slowreader: each ask at most 1.5 times
# its time without the reader, the peak under the bound + 300 MB. For
# streamedretry: the whole answer within twice the untimed ask, the server's
# CPU at most 1.5 times the untimed ask's. For oneparse: the first ask's CPU
# under STREAM_MEMORY at most 1.2 times that under FIT_MEMORY; the second
# ask at most a tenth of the first's time. For bigfile: at least half
# nginx's answers a second. For twelve: the server's CPU at most 1.5 times
# one ask's (one parse), one file written, the peak under the bound + 300 MB.
# Each prints PASS or MISS.
#   SCALE (default 1) multiplies every default size above and the parse
#     memory bound, so SCALE=0.05 checks the script in a minute or two (the
#     targets are for SCALE=1).
#   MAX_PARSE_MEMORY (default 1G, times SCALE) is passed as
#     --max-parse-memory when `serve --help` lists that option;
#     MAX_PARSE_MEMORY= passes nothing.
#   PHASE_TIMEOUT (default 300 s) bounds each phase: what is unanswered by
#     then is reported "timed out" and the next phase starts.
#   MODE=temporary (default) or MODE=kept (--unzip-dir --result-store), for
#     the first nine phases' server
#   BIN=path/to/zolto-logviewer skips the Release build.
# The zips are made once in DATA (default $TMPDIR/zolto-big-hostile, about
# 23 MB at SCALE=1, made in about 25 s), named by their sizes, and copied into
# a folder made under $TMPDIR that is removed at the end (the server extracts
# there about 2 GB; the last five phases' servers about 1.5 GB more). Each
# server is stopped once its resident size passes CAP_MB (default 6000) or
# the machine has less than 3 GB available. Installs nginx and wrk (Debian
# packages) when missing, for bigfile.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
source bench/viewer/lib.sh
peers=()
[[ " ${PHASES:-bigfile} " == *" bigfile "* ]] && peers=(nginx wrk)
viewer_bench_setup "${peers[@]}"
export SCALE=${SCALE:-1}
# scaled N...: each N times SCALE, rounded, at least 1.
scaled() { awk -v s="$SCALE" 'BEGIN { for (i = 1; i < ARGC; i++) { v = int(ARGV[i] * s + 0.5); printf "%s%d", (i > 1 ? " " : ""), (v < 1 ? 1 : v) } print "" }' "$@"; }
CASES=${CASES:-$(scaled 100000)}
MILLION=${MILLION:-$(scaled 1000000)}
ROBOT_MSGS=${ROBOT_MSGS:-$(scaled 2000000)}
ROBOT_TESTS=${ROBOT_TESTS:-1}
NS=${NS:-$(scaled 200000)}
DETAILS_NS=${DETAILS_NS:-$(scaled 10000)}
BIG_XUNIT=${BIG_XUNIT:-$(scaled 100000 150000 200000 250000 300000)}
BIG_DETAILS=${BIG_DETAILS:-$(scaled 200 300)}
BIG_ROBOT_MB=${BIG_ROBOT_MB:-$(scaled 97)}
BIG_ROBOT_TESTS=${BIG_ROBOT_TESTS:-$(scaled 20000)}
COPIES=${COPIES:-16}
COPY_CASES=${COPY_CASES:-$(scaled 200000)}
DOC_MB=${DOC_MB:-$(scaled 45)}
NEXT_MB=${NEXT_MB:-$(scaled 40)}
RETRY_MB=${RETRY_MB:-$(scaled 100)}
LISTED_MB=${LISTED_MB:-$(scaled 125)}
STOPS=${STOPS:-4}
STOP_MB=${STOP_MB:-$(scaled 90)}
TERMS=${TERMS:-3}
TERM_MB=${TERM_MB:-$(scaled 100)}
export STOP_AFTER=${STOP_AFTER:-1.5}
export STREAM_MEMORY=${STREAM_MEMORY:-$(scaled 400)M} FIT_MEMORY=${FIT_MEMORY:-$(scaled 4096)M} ASK_WAIT=${ASK_WAIT:-120}
export READ_RATE=${READ_RATE:-300k} STREAMED_TIMEOUT=${STREAMED_TIMEOUT:-1} STREAMED_WAIT=${STREAMED_WAIT:-60}
export BIGFILE_CLIENTS=${BIGFILE_CLIENTS:-8} BIGFILE_SECONDS=${BIGFILE_SECONDS:-5} NGINX_WORKERS=${NGINX_WORKERS:-auto}
export TWELVE=${TWELVE:-12}
export CACHED=${CACHED:-10} LEAVERS=${LEAVERS:-11} SMALL_AFTER=${SMALL_AFTER:-0.5} LEAVE_AFTER=${LEAVE_AFTER:-3}
export LEAVE_WATCH=${LEAVE_WATCH:-25} SECTION_CLIENTS=${SECTION_CLIENTS:-8} SECTION_REQUESTS=${SECTION_REQUESTS:-50}
export SECTION_IDS=${SECTION_IDS:-1 2 3 4 5 6 7 8} SECTIONS_MEMORY=${SECTIONS_MEMORY:-} SECTIONS_FACTOR=${SECTIONS_FACTOR:-$(awk -v s="$SCALE" 'BEGIN { print (s < 0.5 ? 6 : 4) }')}
export KILLED_TRIES=${KILLED_TRIES:-10} KILLED_MEMORY=${KILLED_MEMORY:-$(scaled 525)M} KILLED_WAIT=${KILLED_WAIT:-60} RETRY_TIMEOUT=${RETRY_TIMEOUT:-1}
export SMALLWAIT_RUNS=${SMALLWAIT_RUNS:-13} SMALLWAIT_ASKS=${SMALLWAIT_ASKS:-5} SMALLWAIT_EVERY=${SMALLWAIT_EVERY:-1}
PHASES=${PHASES:-cases million robot details namespace together inturn lists copies cached small leavers sections smallwait killed retry stop listed slowreader streamedretry oneparse bigfile twelve}
MAX_PARSE_MEMORY=${MAX_PARSE_MEMORY-$(scaled 1024)M}
MODE=${MODE:-temporary}
PORT=${PORT:-18640}
export NGINX_PORT=${NGINX_PORT:-$((PORT + 1))}
CAP_MB=${CAP_MB:-6000}
STOP_WAIT=${STOP_WAIT:-60}
DATA=${DATA:-${TMPDIR:-/tmp}/zolto-big-hostile}
export CLIENTS=${CLIENTS:-20} ROBOT_SETTLE=${ROBOT_SETTLE:-20} PHASE_TIMEOUT=${PHASE_TIMEOUT:-300}
export DETAILS_REQUESTS=${DETAILS_REQUESTS:-2} SETTLE=${SETTLE:-5} LIST_PAGES=${LIST_PAGES:-offset=0&limit=2 offset=0&limit=8 offset=0&limit=2}

echo "scale $SCALE: CASES=$CASES MILLION=$MILLION ROBOT_MSGS=$ROBOT_MSGS ROBOT_TESTS=$ROBOT_TESTS NS=$NS DETAILS_NS=$DETAILS_NS CLIENTS=$CLIENTS"
echo "  BIG_XUNIT=\"$BIG_XUNIT\" BIG_DETAILS=\"$BIG_DETAILS\" BIG_ROBOT_MB=$BIG_ROBOT_MB BIG_ROBOT_TESTS=$BIG_ROBOT_TESTS COPIES=$COPIES COPY_CASES=$COPY_CASES"
echo "  DOC_MB=$DOC_MB NEXT_MB=$NEXT_MB RETRY_MB=$RETRY_MB STOPS=$STOPS STOP_MB=$STOP_MB TERMS=$TERMS TERM_MB=$TERM_MB LISTED_MB=$LISTED_MB CACHED=$CACHED LEAVERS=$LEAVERS SECTION_CLIENTS=$SECTION_CLIENTS SECTION_REQUESTS=$SECTION_REQUESTS SECTIONS_FACTOR=$SECTIONS_FACTOR"
echo "zips made in $DATA (kept for the next run):"
python3 bench/viewer/make_big_hostile.py "$DATA" "$work/archives" --order "$work/order" \
  --cases "$CASES" --million "$MILLION" --robot-msgs "$ROBOT_MSGS" --robot-tests "$ROBOT_TESTS" --ns "$NS" \
  --details-ns "$DETAILS_NS" --big-xunit "$BIG_XUNIT" --big-details "$BIG_DETAILS" --big-robot-mb "$BIG_ROBOT_MB" \
  --big-robot-tests "$BIG_ROBOT_TESTS" --copies "$COPIES" --copy-cases "$COPY_CASES" \
  --docs "$((CACHED > LEAVERS ? CACHED : LEAVERS))" --doc-mb "$DOC_MB" --next-mb "$NEXT_MB" --retry-mb "$RETRY_MB" \
  --stops "$STOPS" --stop-mb "$STOP_MB" --terms "$TERMS" --term-mb "$TERM_MB" --listed-mb "$LISTED_MB"

args=(serve --archive-dir "$work/archives" --port "$PORT")
# For the servers that big_hostile.py starts in the last phases.
export BIN ARCHIVES="$work/archives" WORK="$work" SERVE_MEMORY="" CAP_MB STOP_WAIT
if [ -n "$MAX_PARSE_MEMORY" ]; then
  if "$BIN" serve --help | grep -q -- --max-parse-memory; then
    args+=(--max-parse-memory "$MAX_PARSE_MEMORY")
    SERVE_MEMORY=$MAX_PARSE_MEMORY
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
python3 bench/viewer/big_hostile.py "http://127.0.0.1:$PORT" "$server_pid" "$work/order" $PHASES
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$work/out" "$work"/server-*.out 2>/dev/null | grep -i "warning\|error" | sed "s/^[^%]*//" | cut -c1-200 | sort | uniq -c | sort -rn | head -20 || true
# The first server, unless the last phases stopped it (it is then not yet
# reaped) or it ended by itself.
if kill -0 "$server_pid" 2>/dev/null && ! grep -q "^State:.Z" "/proc/$server_pid/status" 2>/dev/null; then
  time_sigterm "$work/out" "$STOP_WAIT"
  if [ -n "$server_pid" ]; then echo "so it is killed (SIGKILL)"; fi
else
  wait "$server_pid" 2>/dev/null && rc=0 || rc=$?
  echo "the first phases' server had already ended: exit status $rc"
  server_pid=""
fi
