#!/usr/bin/env bash
# The viewer's server over hostile archives (bench/viewer/make_hostile.py:
# a FIFO and a folder named *.zip, a member DEPTH (default 6000) folders
# deep, a BIG_MB (default 256) MiB text in a run's overview, MEMBERS
# (default 199000) members, members named like the server's own files, a
# conflicting member) next to the three sample runs. A client lists every
# run and opens each (document, file tree, first file), while a probe asks
# for a one-entry page of a sample run every 50 ms. Prints each request's
# status, size and time, the probe's worst and p99 wait, the server's peak
# resident size, and how long SIGTERM takes to end it (at most STOP_WAIT,
# default 900 s).
# Targets: peak under 1.5 GB, the probe's worst wait under 250 ms.
#   MODE=temporary (default) or MODE=kept (--unzip-dir --result-store)
#   BIN=path/to/zolto-logviewer skips the Release build.
# The server is stopped once its resident size passes CAP_MB (default 6000)
# or the machine has less than 3 GB available.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
source bench/viewer/lib.sh
viewer_bench_setup
DEPTH=${DEPTH:-6000}
BIG_MB=${BIG_MB:-256}
MEMBERS=${MEMBERS:-199000}
MODE=${MODE:-temporary}
PORT=${PORT:-18620}
CAP_MB=${CAP_MB:-6000}
STOP_WAIT=${STOP_WAIT:-900}

python3 bench/viewer/make_hostile.py "$work/archives" "$DEPTH" "$BIG_MB" "$MEMBERS"
echo "archives: $(du -sh --exclude=fifo.zip "$work/archives" | cut -f1) in $work/archives; mode $MODE"

args=(serve --archive-dir "$work/archives" --port "$PORT")
[ "$MODE" = kept ] && mkdir -p "$work/unzip" && args+=(--unzip-dir "$work/unzip" --result-store)
mkdir -p "$work/tmp"
TMPDIR="$work/tmp" serve_viewer "$work/out" "${args[@]}"
guard_rss "$CAP_MB"

base="http://127.0.0.1:$PORT"
python3 - "$base" <<'PY'
import json, sys, time, urllib.parse
sys.path.insert(0, "bench/viewer")
from probe import Probe, get, spread
base = sys.argv[1]

T0 = time.time()
count = json.loads(get(base, "/results?offset=0&limit=0")[1])["count"]
# The probe: the oldest sample run's one-entry page (logs-only.zip).
probe = Probe(base, "/results?offset=%d&limit=1" % (count - 1))

def show(target, status, body, took):
    detail = ""
    if status != 200:
        try:
            detail = json.loads(body).get("detail", "")[:90]
        except Exception:
            pass
    print("  %6.2f %-60s %3d %11d bytes %7.2f s %s" % (time.time() - took - T0, target[:60], status or 0, len(body), took, detail))

status, body, took = get(base, "/results?offset=0&limit=100")
show("/results?offset=0&limit=100", status, body, took)
page = json.loads(body)
for entry in page["results"]:
    where = entry["archive_location"].rsplit("/", 1)[-1]
    print("%s %s: %s" % (entry["result_id"], where, entry["status"]))
    rid = entry["result_id"]
    for target in ("/results/" + rid, "/results/" + rid + "/files"):
        status, body, took = get(base, target)
        show(target, status, body, took)
        if target.endswith("/files") and status == 200:
            files = [e["item_path"] for e in json.loads(body) if not e["is_dir"]]
            if files:
                t = "/results/%s/file?name=%s&offset=0&limit=4096" % (rid, urllib.parse.quote(files[0]))
                show(t, *get(base, t))
status, body, took = get(base, "/results?offset=0&limit=100")
show("/results?offset=0&limit=100 (again)", status, body, took)
waits = probe.stop()
slow = ["%.0f ms at %.2f s" % (ms, t - T0) for t, ms, _ in waits if ms > 250]
if slow:
    print("probe waits over 250 ms (started at, from the first request):", ", ".join(slow))
print("probe: %d pages, %s (target: worst < 250 ms)" % (len(waits), spread([ms for _, ms, _ in waits])))
PY
peak=$(awk '/VmHWM/ { print int($2 / 1024) }' "/proc/$server_pid/status")
echo "peak resident size: ${peak} MB (target < 1536 MB)"
grep -i "warning\|error" "$work/out" | sed "s/^[^%]*//" | cut -c1-200 | sort | uniq -c | sort -rn | head -20 || true
# Stopping removes the working directories: on a file system that discards
# freed blocks at once this takes long for many files (rm -rf alike).
time_sigterm "$work/out" "$STOP_WAIT"
left=$(find "$work/tmp" -mindepth 1 -maxdepth 1 | wc -l)
echo "working directories left in TMPDIR: $left"
