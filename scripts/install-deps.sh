#!/usr/bin/env bash
# Installs the Debian packages the build needs, skipping what is already
# present. Run as root on Debian 12. With --tests (scripts/test.sh) it also
# installs the Socket.IO test clients: Debian's Python client and Node's,
# whose npm packages come from scripts/install-test-clients.sh. Without it
# (scripts/run.sh) nothing reaches the network once the packages are there.
# Benchmark peers are installed by the benchmark scripts themselves.
set -euo pipefail

tests=0
[ "${1:-}" = --tests ] && tests=1

PKGS=(g++ cmake ninja-build pkg-config ccache
      libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
      libyaml-dev libpugixml-dev libzip-dev zipcmp zipmerge ziptool
      libpcre2-dev libfmt-dev libcli11-dev
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      libjemalloc-dev
      # The XML loader's differential test compares it with this reader; the
      # test tree is configured with the rest, so the main job needs it too.
      libexpat1-dev)

if [ "$tests" = 1 ]; then
  # Socket.IO conformance tests: Debian's Python client (with the requests
  # and websocket-client modules its sync client needs) and Node for the
  # official JavaScript client; Node and npm only when no node is on PATH (a
  # newer one may be installed).
  PKGS+=(python3-socketio python3-requests python3-websocket)
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    PKGS+=(nodejs npm)
  fi
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$tests" = 1 ]; then
  bash "$(dirname "${BASH_SOURCE[0]}")/install-test-clients.sh"
fi
