#!/usr/bin/env bash
# The install scripts without the network. npm, apt-get, dpkg-query, cmake
# and ctest are stubs on PATH that record their calls: the main job
# (run.sh) calls neither npm nor apt-get when every package is present; the
# test command (test.sh) installs the test clients, only when missing or
# installed from another lock file, and a failed install keeps the working
# copy.
# Usage: install_deps_test.sh SOURCE_DIR
set -euo pipefail
SRC=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
log="$work/calls"
: >"$log"
# dpkg-query: every package is installed.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
printf 'install ok installed'
STUB
# apt-get: never to be called here.
cat >"$work/bin/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$*" >>"$log"
exit 100
STUB
# npm: NPM_FAIL=1 fails as without network (after npm ci's emptying of
# node_modules, as npm ci does); otherwise installs one package.
cat >"$work/bin/npm" <<STUB
#!/bin/sh
echo "npm \$* in \$(basename "\$PWD")" >>"$log"
rm -rf node_modules
[ "\${NPM_FAIL:-0}" = 1 ] && exit 1
mkdir -p node_modules/client && echo "from \$(cat package-lock.json)" >node_modules/client/index.js
STUB
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH"

failures=0
check() {  # check DESCRIPTION CONDITION...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}
calls() { grep -c "^$1 " "$log" || true; }

# The build tools too: the scripts' own steps are what is tested.
for tool in cmake ctest; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$log" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
export BUILD_DIR="$work/build"
mkdir -p "$BUILD_DIR/bin"
printf '#!/bin/sh\necho "server $*" >>"%s"\n' "$log" >"$BUILD_DIR/bin/zolto-logviewer"
chmod +x "$BUILD_DIR/bin/zolto-logviewer"

# The test clients, in a copy of their folder.
clients="$work/clients"
mkdir "$clients"
echo '{"name":"c"}' >"$clients/package.json"
echo 'lock 1' >"$clients/package-lock.json"
export CLIENTS_DIR="$clients"
install() { bash "$SRC/scripts/install-test-clients.sh" 2>"$work/err"; }

# The main job: nothing from npm or apt, and the server runs.
PORT=8099 bash "$SRC/scripts/run.sh" >"$work/out" 2>&1 || { cat "$work/out"; echo "FAILED: run.sh failed" >&2; exit 1; }
check "the main job called npm" [ "$(calls npm)" = 0 ]
check "the main job called apt-get" [ "$(calls apt-get)" = 0 ]
check "the main job did not start the server" [ "$(calls server)" = 1 ]
check "the main job installed test clients" [ ! -e "$clients/node_modules" ]

# The test command installs the test clients, then runs the tests.
: >"$log"
SANITIZE=0 bash "$SRC/scripts/test.sh" >"$work/out" 2>&1 || { cat "$work/out"; echo "FAILED: test.sh failed" >&2; exit 1; }
check "the test command did not call npm ci once" [ "$(calls npm)" = 1 ]
check "the test command ran no tests" [ "$(calls ctest)" = 1 ]
rm -rf "$clients/node_modules"

: >"$log"
check "first install failed" install
check "first install: npm ci not called once" [ "$(calls npm)" = 1 ]
check "first install: no client" [ "$(cat "$clients/node_modules/client/index.js" 2>/dev/null)" = "from lock 1" ]

: >"$log"
check "up-to-date install failed" install
check "up-to-date copy: npm called" [ "$(calls npm)" = 0 ]

echo 'lock 2' >"$clients/package-lock.json"
: >"$log"
NPM_FAIL=1 install && status=0 || status=$?
check "failed update over a working copy: not status 0" [ "$status" = 0 ]
check "failed update: npm ci not tried" [ "$(calls npm)" = 1 ]
check "failed update: the working copy was touched" [ "$(cat "$clients/node_modules/client/index.js" 2>/dev/null)" = "from lock 1" ]
check "failed update: no warning" grep -q "kept" "$work/err"

: >"$log"
check "update after the lock file changed failed" install
check "changed lock file: npm ci not called once" [ "$(calls npm)" = 1 ]
check "changed lock file: not installed anew" [ "$(cat "$clients/node_modules/client/index.js" 2>/dev/null)" = "from lock 2" ]
check "install folders left behind" [ -z "$(find "$clients" -maxdepth 1 -name '.install.*')" ]

rm -rf "$clients/node_modules"
: >"$log"
NPM_FAIL=1 install && status=0 || status=$?
check "failed install without a copy: status 0" [ "$status" != 0 ]

exit $((failures > 0))
