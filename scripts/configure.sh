#!/usr/bin/env bash
# Installs what is missing and configures the build tree ($BUILD_DIR, default
# build). Sourced by run.sh and test.sh; TEST_CLIENTS=1 (test.sh) installs
# the test clients as well. JOBS: the parallel jobs of the builds (and of
# the tests), CMAKE_BUILD_PARALLEL_LEVEL when set, else every core.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [ "${TEST_CLIENTS:-0}" = 1 ]; then
  bash scripts/install-deps.sh --tests
else
  bash scripts/install-deps.sh
fi
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
