# Shared pieces of the viewer's benchmark scripts, sourced from the
# repository root after bench/common.sh:
#   viewer_bench_setup [PACKAGE...]
#                            installs (and the peers PACKAGE... when missing), builds the server unless BIN names one,
#                            makes the folder $work (under $TMPDIR) and sets
#                            the trap that stops the guard and the server and
#                            removes $work at exit
#   serve_viewer OUT ARG...  starts "$BIN" ARG... in the background (output to
#                            OUT), sets server_pid and waits until it serves
#                            (at most 300 s)
#   guard_rss CAP_MB         stops the server (kill -9) once its resident size
#                            passes CAP_MB or the machine has less than 3 GB
#                            available, so a growing server cannot take the
#                            machine down; sets guard_pid
#   time_sigterm OUT WAIT    sends SIGTERM to the server and prints when its
#                            log (OUT) said "stopping" and when it ended, or
#                            that it had not ended after WAIT seconds; clears
#                            server_pid once it ended
viewer_bench_setup() {
  bench_setup "$@"
  if [ -z "${BIN:-}" ]; then
    JOBS=${JOBS:-4} bench_build zolto-logviewer
    BIN="$PWD/$BUILD_DIR/bin/zolto-logviewer"
  fi
  work=$(mktemp -d)
  server_pid=""
  guard_pid=""
  trap viewer_bench_cleanup EXIT
}

viewer_bench_cleanup() {
  [ -n "$guard_pid" ] && kill "$guard_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -9 "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}

serve_viewer() {
  local out=$1
  shift
  "$BIN" "$@" > "$out" 2>&1 &
  server_pid=$!
  local end=$((SECONDS + 300))
  until grep -q "Serving" "$out" 2>/dev/null; do
    kill -0 "$server_pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ] || { cat "$out"; exit 1; }
    sleep 0.01
  done
}

guard_rss() {
  local cap=$1
  (
    while kill -0 "$server_pid" 2>/dev/null; do
      rss=$(awk '/VmRSS/ { print int($2 / 1024) }' "/proc/$server_pid/status" 2>/dev/null || echo 0)
      avail=$(awk '/MemAvailable/ { print int($2 / 1024) }' /proc/meminfo)
      if [ "${rss:-0}" -gt "$cap" ] || [ "$avail" -lt 3000 ]; then
        echo "guard: stopping the server at ${rss} MB" >&2
        kill -9 "$server_pid" 2>/dev/null
        exit 0
      fi
      sleep 0.1
    done
  ) &
  guard_pid=$!
}

time_sigterm() {
  local out=$1 limit=$2 t0 seen="" rc end=$((SECONDS + $2))
  t0=$(date +%s.%N)
  kill -TERM "$server_pid"
  while [ "$SECONDS" -lt "$end" ]; do
    [ -z "$seen" ] && grep -q "stopping" "$out" && seen=$(awk "BEGIN { printf \"%.2f\", $(date +%s.%N) - $t0 }")
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    echo "SIGTERM: seen after ${seen:-?} s, not ended after ${limit} s"
  else
    wait "$server_pid" 2>/dev/null && rc=0 || rc=$?
    echo "SIGTERM: seen after ${seen:-?} s, ended in $(awk "BEGIN { printf \"%.2f\", $(date +%s.%N) - $t0 }") s, exit status $rc"
    server_pid=""
  fi
}
