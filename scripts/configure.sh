#!/usr/bin/env bash
# Installs what is missing and configures the build tree ($BUILD_DIR, default
# build). Sourced by run.sh and test.sh; TEST_CLIENTS=1 (test.sh) installs
# the test clients as well.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [ "${TEST_CLIENTS:-0}" = 1 ]; then
  bash scripts/install-deps.sh --tests
else
  bash scripts/install-deps.sh
fi
BUILD_DIR=${BUILD_DIR:-build}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
