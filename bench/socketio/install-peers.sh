#!/usr/bin/env bash
# Installs the benchmark's peers: python-socketio with aiohttp (Debian) and the
# npm reference server with the load generator's client (pinned by the lock file).
set -euo pipefail
PKGS=(python3-socketio python3-aiohttp)
command -v node >/dev/null && command -v npm >/dev/null || PKGS+=(nodejs npm)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
cd "$(dirname "${BASH_SOURCE[0]}")" && npm ci --no-audit --no-fund --loglevel=error
