#!/usr/bin/env bash
# Runs every test: the goggles' (armhf) build with smoke runs under qemu, then unit, system
# (including the armhf program through a whole session) and browser tests, natively and under
# the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

cmake --preset armhf
cmake --build --preset armhf
out=$(qemu-arm build/armhf/svkmgr --version)
echo "armhf smoke: $out"
[ "$out" = "svkmgr 1.4.7" ]
file build/armhf/svkmgr 2>/dev/null || true
# The example app links statically for the goggles; with no remote I2C device here its mode
# gate must refuse (status 1) with the library's message.
gate=$(qemu-arm build/armhf/examples/osd_clock --once 2>&1 >/dev/null) && exit 1 || [ $? -eq 1 ]
echo "armhf example: $gate"
[ "$gate" = "mode_gate: brak transportu i2c — ODMOWA" ]

cmake --preset dev
cmake --build --preset dev
ctest --preset dev

# The same tests once more under AddressSanitizer and UBSan (the fuzzers already run under them).
cmake --preset asan
cmake --build --preset asan
ctest --preset asan
echo "all tests passed"
