#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through
# CTest; then builds again with AddressSanitizer and UBSan and runs the tests
# once more (SANITIZE=0 skips that second pass). The memory-return check of
# the 500-client test is left out there: the sanitizer keeps freed memory.
set -euo pipefail
TEST_CLIENTS=1 source "$(dirname "$0")/configure.sh"
cmake --build "$BUILD_DIR" -j "$JOBS"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$JOBS}" --timeout 600)
if [ "${SANITIZE:-1}" != 0 ]; then
  ASAN_DIR="${BUILD_DIR}-asan"
  cmake -S . -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOLTO_SANITIZE=ON -DZOLTO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$ASAN_DIR" -j "$JOBS"
  cd "$ASAN_DIR"
  ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$JOBS}" --timeout 900 -E '^socketio_many_clients$'
fi
