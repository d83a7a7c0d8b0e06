#!/bin/sh
# Boot hook of the goggles: starts the SARVIK app manager at power-on, but only when the
# SHA-256 of its program file equals the pin below. The manager rewrites the 64 hex digits of
# the pin line whenever it updates or rolls back itself, so the pair always moves together.
# Keep the pin line exactly as it is: four spaces, "want=", 64 lower-case hex digits, and no
# other line of that shape above it.
#
#   run.sh           check the program file, then start the manager in the background
#   run.sh --check   check only; exit status 0 when the program file matches the pin
#
# Written for busybox sh and busybox sha256sum. The places can be moved for a test through
# SVK_MGR_DIR, SVK_BOOT_LOG and SVK_MGR_OUT; SVK_MGR_ARGS adds options to the manager's command.

svk_pin() {
    want=0000000000000000000000000000000000000000000000000000000000000000
}

mgr_dir=${SVK_MGR_DIR:-/record/sarvik/manager}
mgr=$mgr_dir/svkmgr
boot_log=${SVK_BOOT_LOG:-/tmp/sarvik-boot.log}
mgr_out=${SVK_MGR_OUT:-/tmp/sarvik-manager.out}

say() {
    echo "svkmgr boot: $*" >&2
    echo "svkmgr boot: $*" >>"$boot_log" 2>/dev/null
}

refuse() {
    say "refused: $*"
    exit 1
}

svk_pin
case $want in
    *[!0-9a-f]*) refuse "the pin in $0 is not 64 lower-case hex digits" ;;
esac
[ ${#want} -eq 64 ] || refuse "the pin in $0 is not 64 lower-case hex digits"
[ -f "$mgr" ] || refuse "$mgr is missing"
command -v sha256sum >/dev/null 2>&1 || refuse "sha256sum is not available"
got=$(sha256sum "$mgr" 2>/dev/null) || refuse "cannot read $mgr"
got=${got%% *}
[ "$got" = "$want" ] || refuse "sha256 of $mgr is $got, the pin wants $want"

if [ "$1" = "--check" ]; then
    say "ok: $mgr matches the pin"
    exit 0
fi
[ -x "$mgr" ] || refuse "$mgr is not executable"
say "starting $mgr"
# shellcheck disable=SC2086 # the extra options are meant to split into words
"$mgr" $SVK_MGR_ARGS </dev/null >>"$mgr_out" 2>&1 &
exit 0
