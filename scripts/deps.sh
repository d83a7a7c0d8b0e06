#!/usr/bin/env bash
# Installs what building, running and testing need on a fresh Debian machine (as root, without
# asking), and the panel's npm packages. Safe to run again: it skips what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
      clang libclang-rt-dev g++-arm-linux-gnueabihf qemu-user python3 python3-pytest chromium util-linux busybox)
# Node.js may come from elsewhere than Debian; only ask for Debian's when there is none.
command -v node >/dev/null 2>&1 || PKGS+=(nodejs)
command -v npm >/dev/null 2>&1 || PKGS+=(npm)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
