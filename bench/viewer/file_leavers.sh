#!/usr/bin/env bash
# The viewer's server sending a run's document from a file to clients that
# leave mid-body, and to one that reads slowly, in phases
# (bench/viewer/file_leavers.py). The run: an xunit.xml of CASES (default
# 50,000) cases from bench/xunitreader/gen_xunit.py, zipped; served in kept
# mode (--unzip-dir --result-store), its document (about 21 MB) asked once
# first, so the server writes its cache and sends it from that file:
#   leavers      READERS (8) processes read the whole document again and
#                again for READ_SECONDS (10) s alone; then as long again
#                while LEAVERS (200) clients each read 1 to 2 MB of it and
#                leave, the five ways in turn: close with nothing unread;
#                close with data unread; half-close after the request, then
#                close; reset (SO_LINGER 0, close); a client process killed;
#                then alone again. Targets: the server still answers a list
#                page after them, its process alive; the readers' bytes a
#                second beside the leavers at least 0.8 times those alone
#                (the mean of before and after).
#   ratelimited  RATE_CLIENTS (3) curl processes at once download the
#                document, each with --limit-rate RATE (200k): up to about
#                100 s. Targets, for each: curl exits 0; the size received
#                is the Content-Length.
# Usage: bash bench/viewer/file_leavers.sh [PHASE...] (default: leavers
# ratelimited). Each phase has a server of its own. Prints the figures and a
# PASS or FAIL line per target, the server's exit status when it ended by
# itself; exits 1 when a target failed.
#   BIN=path/to/zolto-logviewer skips the Release build.
# The zip is made once in DATA (default $TMPDIR/zolto-file-leavers, kept for
# the next run); the server's folders are made under $TMPDIR and removed at
# the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
source bench/viewer/lib.sh
phases=("$@")
[ "${#phases[@]}" -gt 0 ] || phases=(leavers ratelimited)
for phase in "${phases[@]}"; do
  case "$phase" in
    leavers | ratelimited) ;;
    *) echo "unknown phase: $phase (leavers, ratelimited)" >&2; exit 2 ;;
  esac
done
viewer_bench_setup
CASES=${CASES:-50000}
PORT=${PORT:-18660}
DATA=${DATA:-${TMPDIR:-/tmp}/zolto-file-leavers}
export READERS=${READERS:-8} READ_SECONDS=${READ_SECONDS:-10} LEAVERS=${LEAVERS:-200} RATE=${RATE:-200k}
export RATE_CLIENTS=${RATE_CLIENTS:-3}

zip="$DATA/xunit-$CASES.zip"
if [ ! -f "$zip" ]; then
  mkdir -p "$DATA"
  python3 bench/xunitreader/gen_xunit.py "$DATA/xunit-$CASES" "$CASES"
  python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + ".part", "w", zipfile.ZIP_DEFLATED) as z:
    z.write(sys.argv[2], "xunit.xml")' "$zip" "$DATA/xunit-$CASES/xunit.xml"
  mv "$zip.part" "$zip"
  rm -rf "${DATA:?}/xunit-$CASES"
fi
mkdir -p "$work/archives" "$work/unzip" "$work/tmp"
cp "$zip" "$work/archives/run.zip"
base="http://127.0.0.1:$PORT"
target=/results/LOG0000001
echo "run: $CASES cases ($zip); machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

failed=0
for phase in "${phases[@]}"; do
  echo "== $phase"
  TMPDIR="$work/tmp" serve_viewer "$work/out-$phase" serve --archive-dir "$work/archives" --port "$PORT" \
    --unzip-dir "$work/unzip" --result-store
  # Its cache written (or read) whole, the document stands as that file.
  curl -sf -o /dev/null "$base$target" || { echo "the document was not answered"; cat "$work/out-$phase"; exit 1; }
  cache=$(find "$work/unzip" -name cached_results.json | head -1)
  echo "  document: $(stat -c %s "$cache" 2>/dev/null || echo "?") bytes in ${cache:-no cache file}"
  python3 bench/viewer/file_leavers.py "$base" "$server_pid" "$target" "$phase" || failed=1
  if kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  else
    wait "$server_pid" 2>/dev/null && rc=0 || rc=$?
    echo "  the server had ended by itself: exit status $rc$([ "$rc" -gt 128 ] && echo " (signal $((rc - 128)): $(kill -l $((rc - 128))))")"
  fi
  server_pid=""
done
exit "$failed"
