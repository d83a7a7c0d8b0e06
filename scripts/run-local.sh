#!/usr/bin/env bash
# Runs the manager on this machine: a local SD-card folder, simulated goggles, no boot delay.
# Builds only what running needs (preset "local": no tests), so a fresh machine gets only the
# compiler, CMake and the page's pinned zip library.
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
STATE="$SD/goggles.state"
[ -f "$STATE" ] || echo mode=normal > "$STATE"
# The chips' registers live in a file, so what one app drew is still there for the next; the
# screen is also kept as text for people.
grep -q '^regs=' "$STATE" || echo "regs=$SD/goggles.regs" >> "$STATE"
grep -q '^screen=' "$STATE" || echo "screen=$SD/goggles.screen" >> "$STATE"
screen=$(sed -n 's/^screen=//p' "$STATE" | tail -n 1)

SIM="$PWD/build/local/devices/libsvk_ri2c_sim.so"
echo "simulated goggles: edit $STATE (mode=normal, hdmi, av, unknown or absent)"
echo "simulated display: $screen (watch -n1 cat $screen)"
# ARM apps (packages from a repository) run under qemu-arm here, when it is installed.
ARMEXEC="$PWD/build/local/devices/libsvk_armexec.so"
if [ -f "$ARMEXEC" ] && command -v qemu-arm >/dev/null 2>&1; then
  SIM="$SIM $ARMEXEC"
fi
echo "panel: http://127.0.0.1:$PORT/"
# --dev-goggles: the apps this manager starts see the same simulated goggles.
exec env SVK_RI2C_SIM="$STATE" LD_PRELOAD="$SIM" build/local/svkmgr --port "$PORT" \
  --bind 127.0.0.1 --apps-dir "$SD/apps" --data-dir "$SD/data" --mgr-dir "$SD/manager" \
  --runsh "$SD/run.sh" --dev-goggles
