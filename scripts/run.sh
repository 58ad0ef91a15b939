#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job.
set -euo pipefail
source "$(dirname "$0")/configure.sh"
cmake --build "$BUILD_DIR" -j "$(nproc)" --target varno_demo
logdir=$(mktemp -d)
"$BUILD_DIR/bin/varno_demo" "$logdir/TaskLog.demo"
rm -rf "$logdir"
