#!/usr/bin/env bash
# Prints every performance figure of the manager in one run, each as a ratio against its anchor
# (lighttpd, busybox httpd, find, OpenSSL on this machine and for armhf under qemu-arm, the
# fastest pure-JavaScript SHA-256). The manager is the release build linked statically, as the
# goggles' build is. Installs what it needs (as root), like the other commands.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
bash scripts/deps.sh bench
svk_step "bench: configure" cmake --preset bench
svk_step "bench: build (static release)" cmake --build --preset bench --target svkmgr bench_sha256
# A static program ignores LD_PRELOAD: the figure with the substitute goggles needs a dynamic one.
svk_step "bench: configure (dynamic release)" cmake --preset release
svk_step "bench: build (dynamic release)" cmake --build --preset release --target svkmgr svk_ri2c_sim
python3 tests/bench/bench_all.py build/bench build/release
