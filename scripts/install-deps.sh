#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping what is
# already present. Run as root on Debian 12. Benchmark peers are installed by
# the benchmark scripts themselves (bench/install-peers.sh).
set -euo pipefail

PKGS=(g++ cmake ninja-build pkg-config ccache
      libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
      libyaml-dev libpugixml-dev libzip-dev zipcmp zipmerge ziptool
      libpcre2-dev libfmt-dev libcli11-dev
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      libjemalloc-dev
      # The XML loader's differential test compares it with this reader.
      libexpat1-dev
      # Socket.IO conformance tests: Debian's Python client (with the
      # requests and websocket-client modules its sync client needs) and Node
      # for the official JavaScript client.
      python3-socketio python3-requests python3-websocket)

# Node and npm only when no node is on PATH (a newer one may be installed).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  PKGS+=(nodejs npm)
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

# The JavaScript test clients, pinned by their lock file.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
(cd "$ROOT/tests/server/socketio/clients" && npm ci --no-audit --no-fund --loglevel=error)
