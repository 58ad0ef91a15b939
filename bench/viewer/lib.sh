# Shared pieces of the viewer's benchmark scripts, sourced from the
# repository root after bench/common.sh:
#   serve_viewer OUT ARG...  starts "$BIN" ARG... in the background (output to
#                            OUT), sets server_pid and waits until it serves
#   guard_rss CAP_MB         stops the server (kill -9) once its resident size
#                            passes CAP_MB or the machine has less than 3 GB
#                            available, so a growing server cannot take the
#                            machine down; sets guard_pid
#   time_sigterm OUT WAIT    sends SIGTERM to the server and prints when its
#                            log (OUT) said "stopping" and when it ended, or
#                            that it had not ended after WAIT seconds; clears
#                            server_pid once it ended
serve_viewer() {
  local out=$1
  shift
  "$BIN" "$@" > "$out" 2>&1 &
  server_pid=$!
  until grep -q "Serving" "$out" 2>/dev/null; do
    kill -0 "$server_pid" 2>/dev/null || { cat "$out"; exit 1; }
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
  local out=$1 limit=$2 t0 seen="" rc
  t0=$(date +%s.%N)
  kill -TERM "$server_pid"
  for _ in $(seq 1 "$((limit * 20))"); do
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
