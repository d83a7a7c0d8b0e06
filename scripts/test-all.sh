#!/usr/bin/env bash
# Runs every test: the goggles' (armhf) build with smoke runs under qemu, then unit, system
# (including the armhf program through a whole session) and browser tests, natively and under
# the sanitizers. Every stage runs even when an earlier one failed; the summary at the end
# lists each stage's result, and the status is not 0 when any failed.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "test-all: run this as root: it installs packages (apt-get) and the tests give each" >&2
  echo "test-all: manager a private /tmp/sarvik in a mount namespace of its own" >&2
  exit 1
fi
bash scripts/deps.sh test || { echo "test-all: installing what the tests need failed" >&2; exit 1; }
. scripts/lib.sh

# Every manager under test gets a private /tmp/sarvik; without that privilege every system
# test would fail on its own, so say it once, now.
if ! why=$(python3 tests/private_tmp.py -- true 2>&1); then
  echo "test-all: the tests cannot make private mounts, so none can run: $why" >&2
  exit 1
fi

results=()
failed=0
# stage NAME NEEDS COMMAND...: NEEDS is the stage that must have passed first, or "-".
declare -A passed
stage() {
  local name=$1 needs=$2
  shift 2
  if [ "$needs" != - ] && [ -z "${passed[$needs]:-}" ]; then
    echo "$name: not run ($needs failed)"
    results+=("not run  $name ($needs failed)")
    failed=1
    return
  fi
  if svk_step "$name" "$@"; then
    passed[$name]=1
    results+=("ok       $name")
  else
    results+=("FAILED   $name (log: $SVK_LOG_DIR/$(printf '%s' "$name" | tr -c 'A-Za-z0-9' '-').log)")
    failed=1
  fi
}

# ctest's verdict, and the tests that failed, stay on the terminal.
verdict() {
  grep -E 'tests passed|tests failed out of' "$SVK_LOG_DIR/$1.log" 2>/dev/null | tail -n 1
  grep -E '^[[:space:]]+[0-9]+ - ' "$SVK_LOG_DIR/$1.log" 2>/dev/null | sed 's/^[[:space:]]*/    failed: /'
  # A failure must be diagnosable from the terminal alone (a CI run keeps nothing else): the
  # end of each failed test's own output follows.
  local name
  for name in $(grep -E '^[[:space:]]+[0-9]+ - ' "$SVK_LOG_DIR/$1.log" 2>/dev/null | awk '{print $3}'); do
    echo "    --- output of $name (last 60 lines) ---"
    awk -v t="$name" '
      $0 ~ ("Test +#[0-9]+: " t " ") && /\*\*\*|Failed|Timeout|Exception/ { on = 1; next }
      on && (/Test +#[0-9]+: / || /Start +[0-9]+: / || /tests passed|tests failed out of/) { on = 0 }
      on { print }
    ' "$SVK_LOG_DIR/$1.log" | tail -n 60 | sed 's/^/    | /'
  done
}

# The example app links statically for the goggles; with no remote I2C device here its mode
# gate must refuse (status 1) with the library's message.
armhf_smoke() {
  local out gate rc
  out=$(qemu-arm build/armhf/svkmgr --version) || return 1
  echo "armhf smoke: $out"
  [ "$out" = "svkmgr 1.4.7" ] || { echo "expected: svkmgr 1.4.7"; return 1; }
  file build/armhf/svkmgr 2>/dev/null || true
  gate=$(qemu-arm build/armhf/examples/osd_clock --once 2>&1 >/dev/null)
  rc=$?
  echo "armhf example: status $rc: $gate"
  [ "$rc" -eq 1 ] && [ "$gate" = "mode_gate: brak transportu i2c — ODMOWA" ] || return 1
  # The hash's compression has an ARM shape of its own: its known answers run here too.
  qemu-arm build/armhf/unit_test_sha256 --gtest_brief=1
}

stage "armhf build" - sh -c 'cmake --preset armhf && cmake --build --preset armhf'
stage "armhf smoke" "armhf build" armhf_smoke
stage "dev build" - sh -c 'cmake --preset dev && cmake --build --preset dev'
stage "dev tests" "dev build" ctest --preset dev
verdict dev-tests
# The same tests once more under AddressSanitizer and UBSan (the fuzzers already run under them).
stage "asan build" - sh -c 'cmake --preset asan && cmake --build --preset asan'
stage "asan tests" "asan build" ctest --preset asan
verdict asan-tests

echo "summary:"
printf '  %s\n' "${results[@]}"
if [ "$failed" -ne 0 ]; then
  echo "test-all: some stages failed"
  exit 1
fi
echo "all tests passed"
