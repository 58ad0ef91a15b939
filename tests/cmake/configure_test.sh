#!/usr/bin/env bash
# Configures the project in fresh build trees under chosen environments and
# options, and reads what the generated build does. GROUP=ccache: the compiler
# launcher is ccache only where ccache's cache can be written (an account
# without a writable home fails every compile otherwise). GROUP=jemalloc: the
# server program links jemalloc unless ZOLTO_JEMALLOC or ZOLTO_SANITIZE says
# otherwise.
# Usage: configure_test.sh SOURCE_DIR GROUP
set -euo pipefail
SRC=$1
GROUP=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A path beneath a regular file can be created by no account, root included.
touch "$work/file"
failures=0
n=0

# configure ENV... -- CMAKE_ARGS...: a fresh build tree, its folder in $tree;
# run as the account the array `as` names (empty: this one).
as=()
configure() {
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  n=$((n + 1))
  tree="$work/build$n"
  "${as[@]}" env -u CCACHE_DIR -u XDG_CACHE_HOME -u CCACHE_CONFIGPATH "${envs[@]}" \
    cmake -S "$SRC" -B "$tree" -G Ninja -DZOLTO_BUILD_TESTS=OFF -DZOLTO_BUILD_BENCH=OFF "$@" >"$work/out" 2>&1 ||
    { cat "$work/out"; echo "FAILED: configure with ${envs[*]} $*" >&2; exit 1; }
}
launcher() { grep -q 'command = .*ccache .* -c \$in' "$tree/CMakeFiles/rules.ninja" && echo ccache || echo none; }
allocator() { grep -q 'libjemalloc' "$tree/build.ninja" && echo jemalloc || echo system; }
expect() {  # expect WHAT GOT WANTED
  if [ "$2" != "$3" ]; then
    echo "FAILED: $1: $2, expected $3" >&2
    failures=$((failures + 1))
  fi
}

case $GROUP in
ccache)
  if ! command -v ccache >/dev/null; then
    echo "ccache is not installed: nothing to choose"
    exit 0
  fi
  # description | environment | launcher
  while IFS='|' read -r what envs want; do
    # shellcheck disable=SC2086  # the environment column is a word list
    configure HOME="$work" $envs --
    expect "$what" "$(launcher)" "$want"
  done <<CASES
CCACHE_DIR not yet made, its parent writable|CCACHE_DIR=$work/cache|ccache
CCACHE_DIR beneath a file|CCACHE_DIR=$work/file/cache|none
home beneath a file, the default cache under it|HOME=$work/file|none
home beneath a file, XDG_CACHE_HOME writable|HOME=$work/file XDG_CACHE_HOME=$work/xdg|ccache
CASES
  # As an account without a home, where one can be taken: the build tree and
  # the source must be open to it.
  if [ "$(id -u)" = 0 ] && command -v runuser >/dev/null && id nobody >/dev/null 2>&1 &&
     runuser -u nobody -- test -r "$SRC/CMakeLists.txt"; then
    chmod 777 "$work"
    as=(runuser -u nobody --)
    configure HOME=/nonexistent --
    if [ ! -e /nonexistent ]; then
      expect "as nobody with HOME=/nonexistent" "$(launcher)" none
    fi
  fi
  ;;
jemalloc)
  # description | cmake arguments | allocator
  while IFS='|' read -r what args want; do
    # shellcheck disable=SC2086
    configure -- $args
    expect "$what" "$(allocator)" "$want"
  done <<CASES
by default|-DZOLTO_JEMALLOC=ON|jemalloc
ZOLTO_JEMALLOC=OFF|-DZOLTO_JEMALLOC=OFF|system
the sanitizer build|-DZOLTO_SANITIZE=ON|system
CASES
  ;;
*)
  echo "GROUP must be ccache or jemalloc" >&2
  exit 2
  ;;
esac
exit $((failures > 0))
