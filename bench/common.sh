# Shared set-up of the benchmark scripts, sourced from the repository root:
#   bench_setup PACKAGE...  installs the project's packages and the missing peers
#   bench_build TARGET...   configures the Release tree $BUILD_DIR (default build-bench) and builds
#   pinned COMMAND...       runs COMMAND on the one core CORE (default 2; CORE= leaves it unpinned)
#   bench_summary PROG [VAR=VALUE...] FILE
#                           runs the awk program PROG over the samples in FILE, with the
#                           functions of bench/stats.awk (best, median, highest, ...)
bench_setup() {
  # The live-view benchmarks' viewers are the JavaScript test clients.
  bash scripts/install-deps.sh --tests
  local need=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  if [ "${#need[@]}" -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
}

bench_build() {
  BUILD_DIR=${BUILD_DIR:-build-bench}
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOLTO_BUILD_TESTS=OFF >/dev/null
  nice -n 5 cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target "$@" >/dev/null
}

# The comparison scripts run each side RUNS times, each run a process of its
# own, the sides taking turns, so a neighbour's load falls on all of them;
# both sides run on the same one core, so neither gains from more cores.
CORE=${CORE-2}
pinned() {
  if [ -n "$CORE" ]; then taskset -c "$CORE" "$@"; else "$@"; fi
}

bench_summary() {
  awk -f bench/stats.awk -f <(printf '%s\n' "$1") "${@:2}"
}
