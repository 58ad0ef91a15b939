#!/usr/bin/env bash
# Installs what is missing, builds the server, the examples and whatever
# `cmake --install build` copies (installable: a few more files), and runs
# the main job: the log viewer's server over the sample run archives in
# tests/data/archives, on loopback (PORT, default 8000). It prints its
# address; stop it with Ctrl-C.
set -euo pipefail
source "$(dirname "$0")/configure.sh"
cmake --build "$BUILD_DIR" -j "$JOBS" --target zolto-logviewer varno_demo readme_logging zolto-fake-job installable
port=${PORT:-8000}
# Identifiers follow the archives' modification times: give the samples
# their runs' end times so they come out the same after every checkout.
touch -d '2024-05-01 10:05' tests/data/archives/logs-only.zip
touch -d '2024-05-01 11:40' tests/data/archives/smoke.zip
touch -d '2024-05-01 12:13' tests/data/archives/nightly.zip
cat <<MSG
Try, in another terminal:
  curl -s 'http://127.0.0.1:$port/results?offset=0&limit=10'
  curl -s http://127.0.0.1:$port/results/LOG0000003
  curl -s 'http://127.0.0.1:$port/results/LOG0000003/sections/7?offset=0&limit=400'
  curl -s http://127.0.0.1:$port/results/LOG0000003/sections/7/executions
  curl -s 'http://127.0.0.1:$port/results/LOG0000003/files'
  curl -s 'http://127.0.0.1:$port/results/LOG0000003/file?name=TaskLog.Task-2'
MSG
exec "$BUILD_DIR/bin/zolto-logviewer" serve --archive-dir tests/data/archives --port "$port"
