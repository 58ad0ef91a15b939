#!/usr/bin/env bash
# Peak memory of opening one run of each results format, for sizing
# --max-parse-memory. For each format and each size in SIZES (MB, default
# "10 40 80") it generates a results file with the parse benches'
# generators, zips it alone at the zip's top level, starts a server
# (BIN, default build/bin/zolto-logviewer; --max-parse-memory BOUND,
# default 12G, so that no run is refused) over that zip alone, asks the
# list page and then the run's document, and prints the server's peak
# resident size (VmHWM) at start, after the list page and after the
# document, and the peak less the start over the results file's size (x file:
# MB of peak per MB of file).
# Generated files stay in DATA (default $TMPDIR/zolto-parse-peak) for the
# next run.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
BIN=${BIN:-$BUILD_DIR/bin/zolto-logviewer}
SIZES=${SIZES:-10 40 80}
FORMATS=${FORMATS:-results.json results.yaml ResultsDetails.xml xunit.xml output.xml CleanResultsDetails.yaml}
BOUND=${BOUND:-12G}
PORT=${PORT:-18732}
DATA=${DATA:-${TMPDIR:-/tmp}/zolto-parse-peak}
mkdir -p "$DATA"
[ -x "$BIN" ] || cmake --build "$BUILD_DIR" --target zolto-logviewer >/dev/null
scrubo=$BUILD_DIR/bin/scruboreader_bench
case " $FORMATS " in *" CleanResultsDetails.yaml "*)
  [ -x "$scrubo" ] || cmake --build "$BUILD_DIR" --target scruboreader_bench >/dev/null ;;
esac

# make FORMAT MB DIR: writes DIR/FORMAT of about MB megabytes.
make_file() {
  local format=$1 mb=$2 dir=$3
  case $format in
    results.json) /usr/bin/python3 bench/resultsreader/gen_results.py "$dir" "$dir.yaml" "$mb" ;;
    results.yaml) /usr/bin/python3 bench/resultsreader/gen_results.py "$dir.json" "$dir" "$mb" ;;
    # 200 scripts of the generator's default shape make about 55 MB.
    ResultsDetails.xml) /usr/bin/python3 bench/reportxml/gen_report.py "$dir" $((mb * 200 / 55)) 50 5 10 ;;
    # 100,000 cases make about 27.5 MB.
    xunit.xml) /usr/bin/python3 bench/xunitreader/gen_xunit.py "$dir" $((mb * 100000 * 10 / 275)) ;;
    output.xml) /usr/bin/python3 bench/robotreader/gen_output.py "$dir" "$mb" $((mb * 20000 / 97)) ;;
    CleanResultsDetails.yaml) "$scrubo" gen "$dir" "$mb" ;;
  esac
  rm -rf "$dir.yaml" "$dir.json"
}

hwm() { awk '/^VmHWM/ { print $2 * 1024 }' "/proc/$1/status"; }

printf '%-26s %8s %10s %10s %10s %10s\n' format "file MB" "start MB" "list MB" "doc MB" "x file"
for format in $FORMATS; do
  for mb in $SIZES; do
    zip=$DATA/$format-$mb/run.zip
    if [ ! -f "$zip" ]; then
      mkdir -p "$DATA/$format-$mb/files"
      make_file "$format" "$mb" "$DATA/$format-$mb/files"
      (cd "$DATA/$format-$mb/files" && zip -q -1 ../run.zip "$format")
      rm -rf "$DATA/$format-$mb/files"
    fi
    size=$(unzip -Zl "$zip" "$format" | awk 'NR == 1 { print $4 }')
    "$BIN" serve --archive-dir "$DATA/$format-$mb" --port "$PORT" --max-parse-memory "$BOUND" \
      --log-level warning >"$DATA/server.log" 2>&1 &
    pid=$!
    # Ready once it answers; an unknown run, as a list page would parse the run.
    for _ in $(seq 100); do curl -s -o /dev/null "localhost:$PORT/results/none" && break; sleep 0.1; done
    start=$(hwm "$pid")
    list=$(curl -s -o /dev/null -w '%{http_code}' "localhost:$PORT/results?offset=0&limit=10")
    after_list=$(hwm "$pid")
    doc=$(curl -s -o /dev/null -w '%{http_code}' "localhost:$PORT/results/LOG0000001")
    after_doc=$(hwm "$pid")
    kill -TERM "$pid"
    timeout 30 tail --pid="$pid" -f /dev/null || kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    awk -v f="$format" -v s="$size" -v a="$start" -v b="$after_list" -v c="$after_doc" -v l="$list" -v d="$doc" \
      'BEGIN { printf "%-26s %8.1f %10.0f %10.0f %10.0f %10.2f  (list %s, document %s)\n",
               f, s / 1e6, a / 1048576, b / 1048576, c / 1048576, (c - a) / s, l, d }'
  done
done
