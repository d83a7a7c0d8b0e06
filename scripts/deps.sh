#!/usr/bin/env bash
# Installs what is missing on a fresh Debian machine (as root, without asking), then the page's
# pinned zip library (run) or all the npm packages of the lock (npm ci, for the tests). Safe to
# run again: it skips what is already there.
#
#   bash scripts/deps.sh run     what building and running the manager need
#   bash scripts/deps.sh [test]  that and everything the tests need (the default)
#   bash scripts/deps.sh bench   that and the servers and load client the benchmarks compare with
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

want=${1:-test}
case "$want" in run|test|bench) ;; *) echo "usage: bash scripts/deps.sh [run|test|bench]" >&2; exit 2 ;; esac

# Building and running: the compiler and CMake, which also fetches the page's zip library
# (checked against package-lock.json's sha512, so it needs the certificates for https).
RUN_PKGS=(build-essential cmake ca-certificates)
# Everything the tests add (unit, system, browser, fuzzing, the goggles' cross build).
PKGS=(pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
      clang libclang-rt-dev g++-arm-linux-gnueabihf qemu-user python3 python3-pytest chromium util-linux busybox curl)
# Tests only: the virtual goggles (tools/vgoggles) boot an emulated ARM board from an SD-card image.
VGOGGLES_PKGS=(qemu-system-arm dosfstools exfatprogs cpio)
PKGS+=("${VGOGGLES_PKGS[@]}")
# Benchmarks only: the anchors the figures are measured against, and a load client.
BENCH_PKGS=(lighttpd apache2-utils)
# The upload benchmark's anchor is lighttpd receiving the body with a WebDAV PUT (tests/bench).
BENCH_PKGS+=(lighttpd-mod-webdav)
[ "$want" = bench ] && PKGS+=("${BENCH_PKGS[@]}") && want=test
[ "$want" = test ] || PKGS=()
# The tests run scripts and the browser under Node.js, installed with npm. Node.js may come from
# elsewhere than Debian; only ask for Debian's when there is none.
if [ "$want" = test ]; then
  command -v node >/dev/null 2>&1 || PKGS+=(nodejs)
  command -v npm >/dev/null 2>&1 || PKGS+=(npm)
fi
PKGS=("${RUN_PKGS[@]}" "${PKGS[@]}")
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "deps: missing ${missing[*]}; installing them needs root (apt-get): run this as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  echo "deps: installing ${#missing[@]} package(s) and what they need: ${missing[*]}"
  svk_step "deps: apt-get update" apt-get update -q
  # Status lines give the progress, on a descriptor of their own: on standard output they upset
  # maintainer scripts that talk to debconf. unsafe-io spares dpkg a flush per file, which takes
  # much of the time on a fresh machine; the price is that a power cut during the install can
  # leave a package's files incomplete (apt-get install --reinstall mends it).
  apt_install() {
    apt-get install -y -q --no-install-recommends -o APT::Status-Fd=5 -o Dpkg::Use-Pty=0 \
      -o Dpkg::Options::=--force-unsafe-io "$@" 5>&1
  }
  svk_step "deps: apt-get install" apt_install "${missing[@]}"
fi

if [ "$want" = run ]; then
  # The build takes only the zip library's ready-made bundle. Debian's npm would add some 370
  # packages for it, so the pinned tarball is fetched without npm; any version npm put there
  # (a test run's) is as good when it is the pinned one.
  pinned=$(grep -A1 '"node_modules/jszip"' package-lock.json | sed -n 's/.*"version": *"\([^"]*\)".*/\1/p')
  have=$(sed -n 's/^  "version": *"\([^"]*\)".*/\1/p' node_modules/jszip/package.json 2>/dev/null || true)
  if [ -z "$pinned" ] || [ "$have" != "$pinned" ]; then
    svk_step "deps: jszip" cmake -DNAME=jszip -P scripts/fetch-pinned.cmake
  fi
  exit 0
fi

# The browser tests add playwright-core and the rest of the lock.
npm_args=(ci --no-audit --no-fund --loglevel=error)
# npm writes node_modules/.package-lock.json at each install (package files keep old times).
if [ ! -f node_modules/playwright-core/package.json ] || [ ! -f node_modules/.package-lock.json ] ||
   [ package-lock.json -nt node_modules/.package-lock.json ]; then
  svk_step "deps: npm ci" npm "${npm_args[@]}"
fi
