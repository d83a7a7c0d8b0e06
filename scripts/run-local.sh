#!/usr/bin/env bash
# Runs the manager on this machine: a local SD-card folder, simulated goggles, no boot delay.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev >/dev/null

SD="${SVK_SDCARD:-$PWD/sdcard}"
PORT="${SVK_PORT:-8080}"
mkdir -p "$SD/apps" "$SD/data" "$SD/manager"
[ -f "$SD/data/boot_delay" ] || echo 0 > "$SD/data/boot_delay"
[ -f "$SD/goggles.state" ] || echo mode=normal > "$SD/goggles.state"

PRELOAD=""
if [ -f build/dev/devices/libsvk_ri2c_sim.so ]; then
  PRELOAD="$PWD/build/dev/devices/libsvk_ri2c_sim.so"
  echo "simulated goggles: edit $SD/goggles.state (mode=normal, hdmi, av, unknown or absent)"
fi
echo "panel: http://127.0.0.1:$PORT/"
exec env SVK_RI2C_SIM="$SD/goggles.state" LD_PRELOAD="$PRELOAD" build/dev/svkmgr --port "$PORT" \
  --bind 127.0.0.1 --apps-dir "$SD/apps" --data-dir "$SD/data" --mgr-dir "$SD/manager" \
  --runsh "$SD/run.sh"
