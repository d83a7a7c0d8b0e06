#!/usr/bin/env bash
# Runs every test: unit, system, browser, then the goggles (armhf) build with a smoke run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

cmake --preset dev
cmake --build --preset dev
ctest --preset dev

cmake --preset armhf
cmake --build --preset armhf
out=$(qemu-arm build/armhf/svkmgr --version)
echo "armhf smoke: $out"
[ "$out" = "svkmgr 1.4.7" ]
file build/armhf/svkmgr 2>/dev/null || true
echo "all tests passed"
