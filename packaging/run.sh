#!/bin/sh
# Boot hook of the goggles: starts the SARVIK app manager at power-on, but only a program file
# whose SHA-256 equals one of the two pins below. The manager rewrites the 64 hex digits of both
# pin lines whenever it updates or rolls back itself:
#   want  the manager to run: "svkmgr" once an update is complete
#   back  the manager to go back to: "svkmgr.prev" (all zeros when there is none)
# The manager moves the pins before it moves the program, so an update cut short by a power
# loss leaves a pinned program under one of the names "svkmgr", "svkmgr.new" or "svkmgr.prev";
# the hook starts it and the manager finishes or undoes the update at its start-up.
# Keep the pin lines exactly as they are: four spaces, "want=" (or "back="), 64 lower-case hex
# digits, and no other line of that shape above them. A hook with only the "want=" line still
# works; it just cannot go back on its own.
#
# A program started under the "want" pin that has not yet said it came up (the manager writes
# its SHA-256 to svkmgr.good once it runs well) is counted in svkmgr.tries, one boot at a time.
# After svk_tries such boots the hook starts the "back" program instead and leaves a note in
# svkmgr.fallback; the manager then makes that switch permanent and reports it.
#
#   run.sh           pick the program, then start the manager in the background
#   run.sh --check   check only; exit status 0 when a pinned program is on the card
#
# Written for busybox sh and busybox sha256sum (and sync). The places can be moved for a test
# through SVK_MGR_DIR, SVK_BOOT_LOG and SVK_MGR_OUT; SVK_MGR_ARGS adds options to the manager's
# command. The manager learns the SHA-256 of the program it was started as from SVK_BOOT_SHA.

svk_pin() {
    want=0000000000000000000000000000000000000000000000000000000000000000
    back=0000000000000000000000000000000000000000000000000000000000000000
}

svk_tries=3

mgr_dir=${SVK_MGR_DIR:-/record/sarvik/manager}
mgr=$mgr_dir/svkmgr
boot_log=${SVK_BOOT_LOG:-/tmp/sarvik-boot.log}
mgr_out=${SVK_MGR_OUT:-/tmp/sarvik-manager.out}
no_pin=0000000000000000000000000000000000000000000000000000000000000000

say() {
    echo "svkmgr boot: $*" >&2
    echo "svkmgr boot: $*" >>"$boot_log" 2>/dev/null
}

refuse() {
    say "refused: $*"
    exit 1
}

is_hex64() {
    case $1 in
        *[!0-9a-f]*) return 1 ;;
    esac
    [ ${#1} -eq 64 ]
}

# SHA-256 of svkmgr, svkmgr.new and svkmgr.prev, each worked out once: on a slow card a program
# file takes seconds to hash, and the common boot needs only the first.
h_cur=; h_new=; h_prev=; k_cur=; k_new=; k_prev=
hash_of() {
    eval "known=\$k_$1"
    if [ -z "$known" ]; then
        eval "k_$1=1"
        sum=
        if [ -f "$2" ]; then
            sum=$(sha256sum "$2" 2>/dev/null) && sum=${sum%% *} || sum=unreadable
        fi
        eval "h_$1=\$sum"
    fi
    eval "got=\$h_$1"
}

# Sets pick and pick_sha to the first of the three files whose hash is $1.
find_pinned() {
    pick=
    pick_sha=
    for slot in cur new prev; do
        case $slot in
            cur) file=$mgr ;;
            new) file=$mgr.new ;;
            prev) file=$mgr.prev ;;
        esac
        hash_of "$slot" "$file"
        if [ "$got" = "$1" ]; then
            pick=$file
            pick_sha=$1
            return 0
        fi
    done
    return 1
}

# Small state files are rewritten whole; a torn write only reads as "no count", and sync makes
# the count survive a power cut right after the boot, which is when it matters.
put_state() {
    echo "$2" >"$1" 2>/dev/null || say "cannot write $1"
    command -v sync >/dev/null 2>&1 && sync
}

svk_pin
case $want in
    *[!0-9a-f]*) refuse "the pin in $0 is not 64 lower-case hex digits" ;;
esac
[ ${#want} -eq 64 ] || refuse "the pin in $0 is not 64 lower-case hex digits"
# A hook from before the "back" line, or one with no program to go back to.
go_back=$back
if ! is_hex64 "$go_back" || [ "$go_back" = "$no_pin" ] || [ "$go_back" = "$want" ]; then
    go_back=
fi
command -v sha256sum >/dev/null 2>&1 || refuse "sha256sum is not available"

if find_pinned "$want"; then
    :
elif [ -n "$go_back" ] && find_pinned "$go_back"; then
    :
else
    [ -f "$mgr" ] || refuse "$mgr is missing"
    hash_of cur "$mgr"
    [ "$got" = unreadable ] && refuse "cannot read $mgr"
    refuse "sha256 of $mgr is $got, the pin wants $want"
fi

if [ "$1" = "--check" ]; then
    say "ok: $pick matches the pin"
    exit 0
fi

if [ "$pick" = "$mgr.new" ]; then
    say "$pick carries the pin: an update was cut short; its start-up finishes it"
fi

if [ "$pick_sha" = "$want" ]; then
    good=
    [ -f "$mgr_dir/svkmgr.good" ] && read -r good 2>/dev/null <"$mgr_dir/svkmgr.good"
    if [ "$good" != "$want" ]; then
        t_sha=
        t_n=
        [ -f "$mgr_dir/svkmgr.tries" ] && read -r t_sha t_n 2>/dev/null <"$mgr_dir/svkmgr.tries"
        case $t_n in
            '' | *[!0-9]*) t_n=0 ;;
        esac
        [ "$t_sha" = "$want" ] || t_n=0
        failed=$pick
        if [ "$t_n" -lt "$svk_tries" ]; then
            put_state "$mgr_dir/svkmgr.tries" "$want $((t_n + 1))"
        elif [ -n "$go_back" ] && find_pinned "$go_back"; then
            say "fallback: $failed has not come up in $t_n boots; starting $pick"
            put_state "$mgr_dir/svkmgr.fallback" "$want $t_n"
        else
            # Nothing trusted to go back to: a manager that may not come up beats none.
            pick=$failed
            pick_sha=$want
            say "$pick has not come up in $t_n boots and there is no program to go back to"
        fi
    fi
fi

[ -x "$pick" ] || refuse "$pick is not executable"
say "starting $pick"
SVK_BOOT_SHA=$pick_sha
export SVK_BOOT_SHA
# shellcheck disable=SC2086 # the extra options are meant to split into words
"$pick" $SVK_MGR_ARGS </dev/null >>"$mgr_out" 2>&1 &
exit 0
