#!/usr/bin/env bash
# Installs the JavaScript test clients (tests/server/socketio/clients, or
# CLIENTS_DIR) pinned by their lock file, only when node_modules is missing
# or was installed from another lock file: a stamp inside node_modules holds
# the lock file's hash. npm ci empties node_modules before it installs, so it
# runs in a folder of its own, swapped in only when it succeeded: a failed
# install (no network) keeps the working copy, with a warning, and fails
# only when there is none.
set -euo pipefail
DIR="${CLIENTS_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/server/socketio/clients}"
STAMP_NAME=.zolto-lockfile-sha256
want=$(sha256sum "$DIR/package-lock.json" | cut -d' ' -f1)
if [ -f "$DIR/node_modules/$STAMP_NAME" ] && [ "$(cat "$DIR/node_modules/$STAMP_NAME")" = "$want" ]; then
  exit 0
fi

work=$(mktemp -d "$DIR/.install.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$DIR/package.json" "$DIR/package-lock.json" "$work/"
if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error); then
  if [ -d "$DIR/node_modules" ]; then
    echo "warning: npm ci failed in $DIR; the test clients installed before are kept" >&2
    exit 0
  fi
  echo "error: npm ci failed in $DIR and no test clients are installed" >&2
  exit 1
fi
echo "$want" >"$work/node_modules/$STAMP_NAME"
# Swapped by two renames on one file system; the old copy goes last.
[ -d "$DIR/node_modules" ] && mv "$DIR/node_modules" "$work/old"
mv "$work/node_modules" "$DIR/node_modules"
