#!/usr/bin/env bash
# Runs the manager on this machine: a local SD-card folder, simulated goggles, no boot delay.
# Builds only what running needs (preset "local": no tests), so a fresh machine gets only the
# compiler, CMake and Node.js.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
. scripts/lib.sh

svk_step "configure" cmake --preset local
svk_step "build" cmake --build --preset local

SD="${SVK_SDCARD:-$PWD/sdcard}"
PORT="${SVK_PORT:-8080}"
mkdir -p "$SD/apps" "$SD/data" "$SD/manager"
[ -f "$SD/data/boot_delay" ] || echo 0 > "$SD/data/boot_delay"
[ -f "$SD/goggles.state" ] || echo mode=normal > "$SD/goggles.state"

SIM="$PWD/build/local/devices/libsvk_ri2c_sim.so"
echo "simulated goggles: edit $SD/goggles.state (mode=normal, hdmi, av, unknown or absent)"
# ARM apps (packages from a repository) run under qemu-arm here, when it is installed.
ARMEXEC="$PWD/build/local/devices/libsvk_armexec.so"
if [ -f "$ARMEXEC" ] && command -v qemu-arm >/dev/null 2>&1; then
  SIM="$SIM $ARMEXEC"
fi
echo "panel: http://127.0.0.1:$PORT/"
exec env SVK_RI2C_SIM="$SD/goggles.state" LD_PRELOAD="$SIM" build/local/svkmgr --port "$PORT" \
  --bind 127.0.0.1 --apps-dir "$SD/apps" --data-dir "$SD/data" --mgr-dir "$SD/manager" \
  --runsh "$SD/run.sh"
