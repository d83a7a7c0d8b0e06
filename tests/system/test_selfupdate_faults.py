"""Every ending of a manager install, produced by making one system call of the real manager fail
(the fault injector preloaded into it), and what each leaves on the card: program file,
"svkmgr.prev", "svkmgr.new", the hook's pins, log lines and the answer. Hooks with one pin line
(as copied to goggles before the "back" line existed) and with both are covered apart: with both,
the pins move before the program does."""
import os

import pytest

import test_selfupdate as su
from harness import FAULT_LIB, fault_env
from test_selfupdate import elf, read, sha, write


OLD, NEW, P0 = elf("old program", 90000), elf("new program", 120000), elf("older program", 70000)
OLD_PIN = "e" * 64      # the hook's pin before the request
SWAP_SYNC = "selfupdate: swap-sync failed; %s (pin still OLD \u2014 boot would refuse; re-run the update)"
PIN_BEFORE = "selfupdate: pin failed BEFORE its rename; %s (pin still OLD, binary may be NEW \u2014 re-run the update)"
PIN_UNCONF = ("selfupdate: pin durability unconfirmed \u2014 keeping the matching new binary "
              "(re-run the update to confirm)")
RESTORE_W = "restore write failed (card keeps the NEW binary)"
RESTORE_U = "restore renamed but durability unconfirmed"
INSTALLED = "selfupdate install pin=%s bytes=%d"

# Directory flushes of the manager folder in an install with a program in place: 1 the folder
# itself, 2 the staged file, 3 the backup, 4 the swap, 5 a restore. The hook has its own folder.
# (id, program in place?, body, fault rules, answer, files after, log lines)
# Files after: program, "svkmgr.prev", "svkmgr.new", pin -- "old"/"new"/"p0"/None, "newpin"/"oldpin".
CASES = [
    ("mgr-dir-create", None, NEW, "mkdir@{mgr}:1", "cannot create manager dir",
     (None, None, None, "oldpin"), []),
    ("mgr-dir-flush", "old", NEW, "fsync%dir@{mgr}:1", "manager dir present but durability unconfirmed",
     ("old", "p0", None, "oldpin"), []),
    ("read-current", "old", NEW, "read@{mgr}/svkmgr:1", "cannot read current manager for backup",
     ("old", "p0", None, "oldpin"), []),
    # Opens of names beginning with svkmgr: the staged file the body goes into as it arrives, the
    # program read for the comparison, the reopen for the confirmation.
    ("identical-reopen", "old", OLD, "open@{mgr}/svkmgr:3", "cannot reopen identical binary for confirmation",
     ("old", "p0", None, "oldpin"), []),
    ("identical-fsync", "old", OLD, "fsync%reg@{mgr}/svkmgr:1", "identical binary present but durability unconfirmed",
     ("old", "p0", None, "oldpin"), []),
    ("identical-close", "old", OLD, "close@{mgr}/svkmgr:2", "identical binary present but durability unconfirmed",
     ("old", "p0", None, "oldpin"), []),
    ("identical-dir-flush", "old", OLD, "fsync%dir@{mgr}:2", "identical binary present but durability unconfirmed",
     ("old", "p0", None, "oldpin"), []),
    # An interrupted flush is repeated, not reported.
    ("identical-fsync-eintr", "old", OLD, "fsync%reg@{mgr}/svkmgr:1:EINTR:3", None,
     ("old", "p0", None, "newpin"), ["selfupdate: identical binary and pin confirmed", INSTALLED]),
    # Identical bytes, pin update failed: the hook's own text, as it leaves the hook.
    ("identical-hook-read", "old", OLD, "read@{hook}/run.sh:1", "cannot read run.sh",
     ("old", "p0", None, "oldpin"), []),
    ("identical-hook-stage", "old", OLD, "open%excl@{hook}:1", "cannot stage run.sh",
     ("old", "p0", None, "oldpin"), []),
    ("identical-hook-write", "old", OLD, "write@{hook}:1", "run.sh stage write failed",
     ("old", "p0", None, "oldpin"), []),
    ("identical-hook-short-write", "old", OLD, "write@{hook}:1:=0", "run.sh stage write failed",
     ("old", "p0", None, "oldpin"), []),
    ("identical-hook-fsync", "old", OLD, "fsync%reg@{hook}:1", "run.sh stage write failed",
     ("old", "p0", None, "oldpin"), []),
    ("identical-hook-rename", "old", OLD, "rename@{hook}/run.sh:1", "run.sh rename failed",
     ("old", "p0", None, "oldpin"), []),
    ("identical-hook-dir-flush", "old", OLD, "fsync%dir@{hook}:1", "run.sh pin updated but durability unconfirmed",
     ("old", "p0", None, "newpin"), []),
    ("stage-open", "old", NEW, "open%excl@{mgr}/svkmgr.new.tmp-dur:1", "staging write failed",
     ("old", "p0", None, "oldpin"), []),
    ("stage-dir-flush", "old", NEW, "fsync%dir@{mgr}:2", "staging write failed",
     ("old", "p0", "new", "oldpin"), []),
    ("backup-open", "old", NEW, "open%excl@{mgr}/svkmgr.prev.tmp-dur:1", "backup write failed",
     ("old", "p0", "new", "oldpin"), []),
    ("backup-dir-flush", "old", NEW, "fsync%dir@{mgr}:3", "backup write failed",
     ("old", "old", "new", "oldpin"), []),
    ("swap-rename", "old", NEW, "rename@{mgr}/svkmgr.new:2", "swap rename failed",
     ("old", "old", None, "oldpin"), []),
    ("swap-rename-first", None, NEW, "rename@{mgr}/svkmgr.new:2", "swap rename failed",
     (None, "p0", None, "oldpin"), []),
    ("swap-flush-first", None, NEW, "fsync%dir@{mgr}:3",
     "swap done but durability unconfirmed (no previous binary to restore)",
     ("new", "p0", None, "oldpin"), []),
    ("swap-flush-restored", "old", NEW, "fsync%dir@{mgr}:4",
     "swap done but durability unconfirmed (previous binary restored, old pin)",
     ("old", "old", None, "oldpin"), []),
    # Opens of svkmgr.prev*: the backup's temporary file, the backup twice while its rename is
    # made durable, then the restore's read.
    ("swap-flush-restore-read", "old", NEW, "fsync%dir@{mgr}:4,open@{mgr}/svkmgr.prev:4", "restore read failed",
     ("new", "old", None, "oldpin"), [SWAP_SYNC % "restore read failed"]),
    ("swap-flush-restore-write", "old", NEW, "fsync%dir@{mgr}:4,open%excl@{mgr}/svkmgr.tmp-dur:1", RESTORE_W,
     ("new", "old", None, "oldpin"), [SWAP_SYNC % RESTORE_W]),
    ("swap-flush-restore-unconfirmed", "old", NEW, "fsync%dir@{mgr}:4:EIO:2", RESTORE_U,
     ("old", "old", None, "oldpin"), [SWAP_SYNC % RESTORE_U]),
    ("pin-unconfirmed", "old", NEW, "fsync%dir@{hook}:1",
     "pin updated but durability unconfirmed (matching new binary kept)",
     ("new", "old", None, "newpin"), [PIN_UNCONF]),
    ("pin-failed-first", None, NEW, "rename@{hook}/run.sh:1", "run.sh rename failed",
     ("new", "p0", None, "oldpin"), []),
    ("pin-failed-restored", "old", NEW, "rename@{hook}/run.sh:1",
     "pin update failed (previous binary restored, old pin kept)",
     ("old", "old", None, "oldpin"), []),
    ("pin-failed-stage-restored", "old", NEW, "open%excl@{hook}:1",
     "pin update failed (previous binary restored, old pin kept)",
     ("old", "old", None, "oldpin"), []),
    ("pin-failed-restore-write", "old", NEW, "rename@{hook}/run.sh:1,open%excl@{mgr}/svkmgr.tmp-dur:1", RESTORE_W,
     ("new", "old", None, "oldpin"), [PIN_BEFORE % RESTORE_W]),
    ("pin-failed-restore-unconfirmed", "old", NEW, "rename@{hook}/run.sh:1,fsync%dir@{mgr}:5", RESTORE_U,
     ("old", "old", None, "oldpin"), [PIN_BEFORE % RESTORE_U]),
    ("success-after-swap", "old", NEW, "", None, ("new", "old", None, "newpin"), [INSTALLED]),
    ("success-first", None, NEW, "", None, ("new", "p0", None, "newpin"), [INSTALLED]),
]


def one_pin_hook(pin):
    return su.BACK_RE.sub(b"", su.hook_text(pin), count=1).replace(b"\n\n}", b"\n}")


def faulty_install(hook, present, body, rules, cid=""):
    """Installs body on a card whose manager runs under the fault rules; gives the card (still
    running, to be cleaned up by the caller) and the answer."""
    # The injector is built with the tests; without it these endings would go untested.
    assert os.path.exists(FAULT_LIB), "SVK_FAULT_LIB does not name the built fault injector"
    c = su.Card(hook=hook)
    arm = os.path.join(c.m.root, "arm")
    c.flog = os.path.join(c.m.root, "fault.log")
    rules = rules.format(mgr=c.m.mgr, hook=c.hookdir)
    c.m.env.update(fault_env(rules, arm=arm, log=c.flog))
    try:
        c.start()
        if cid == "mgr-dir-create":
            os.rmdir(c.m.mgr)
        else:
            write(c.prev, P0, 0o700)
            if present:
                write(c.prog, OLD, 0o700)
        c.hook_before = read(c.m.runsh)
        write(arm, b"")
        try:
            r = c.install(body)
        finally:
            os.unlink(arm)
        if rules:
            assert os.path.getsize(c.flog) > 0, "the fault did not fire"
        return c, r
    except BaseException:
        c.cleanup()
        raise


def check_answer(r, answer):
    if answer is None:
        assert (r.status, r.json()) == (200, su.OK)
    else:
        assert (r.status, r.json()) == (400, {"error": answer})


@pytest.mark.parametrize("cid,present,body,rules,answer,after,log", CASES, ids=[c[0] for c in CASES])
def test_ending(cid, present, body, rules, answer, after, log):
    c, r = faulty_install(one_pin_hook(OLD_PIN), present, body, rules, cid)
    try:
        check_answer(r, answer)
        named = {"old": OLD, "new": body, "p0": P0, None: None}
        pins = {"oldpin": OLD_PIN, "newpin": sha(body)}
        want = {"prog": named[after[0]], "prev": named[after[1]], "new": named[after[2]],
                "pin": pins[after[3]]}
        assert c.files() == want
        if after[3] == "oldpin":
            assert read(c.m.runsh) == c.hook_before
        if cid == "mgr-dir-create":
            assert not os.path.exists(c.m.mgr)
        assert c.leftovers() == []
        assert c.log() == [l % (sha(body), len(body)) if l == INSTALLED else l for l in log]
    finally:
        c.cleanup()


# With both pin lines. Files after as above; pins "old" (the hook as before the request, byte for
# byte) or "new" (want: the new program, back: the program that was in place).
TWO_PIN_CASES = [
    ("stage-open", "old", "open%excl@{mgr}/svkmgr.new.tmp-dur:1", "staging write failed",
     ("old", "p0", None, "old"), []),
    ("pin-stage", "old", "open%excl@{hook}:1", "pin update failed (previous binary restored, old pin kept)",
     ("old", "p0", None, "old"), []),
    ("pin-rename-first", None, "rename@{hook}/run.sh:1", "run.sh rename failed",
     (None, "p0", None, "old"), []),
    # The new pins are in place but not confirmed: the program follows them.
    ("pin-unconfirmed", "old", "fsync%dir@{hook}:1",
     "pin updated but durability unconfirmed (matching new binary kept)", ("new", "old", None, "new"), [PIN_UNCONF]),
    ("backup-open", "old", "open%excl@{mgr}/svkmgr.prev.tmp-dur:1", "backup write failed",
     ("old", "p0", None, "old"), []),
    # The pins cannot be put back: the staged program keeps the pin it has (the hook starts it).
    ("backup-open-undo-fails", "old", "open%excl@{mgr}/svkmgr.prev.tmp-dur:1,rename@{hook}/run.sh:2",
     "backup write failed", ("old", "p0", "new", "new"), []),
    ("swap-rename", "old", "rename@{mgr}/svkmgr.new:2", "swap rename failed", ("old", "old", None, "old"), []),
    ("swap-flush", "old", "fsync%dir@{mgr}:4",
     "swap done but durability unconfirmed (new binary and new pin kept)", ("new", "old", None, "new"), []),
    ("swap-flush-first", None, "fsync%dir@{mgr}:3",
     "swap done but durability unconfirmed (no previous binary to restore)", ("new", "p0", None, "new"), []),
    ("success", "old", "", None, ("new", "old", None, "new"), [INSTALLED]),
]


@pytest.mark.parametrize("cid,present,rules,answer,after,log", TWO_PIN_CASES, ids=[c[0] for c in TWO_PIN_CASES])
def test_ending_with_two_pins(cid, present, rules, answer, after, log):
    # Pins that name what is on the card, so that the boot hook's choice means something.
    want0 = sha(OLD) if present else OLD_PIN
    c, r = faulty_install(su.hook_text(want0, sha(P0)), present, NEW, rules)
    try:
        check_answer(r, answer)
        named = {"old": OLD, "new": NEW, "p0": P0, None: None}
        assert c.files() == {"prog": named[after[0]], "prev": named[after[1]], "new": named[after[2]],
                             "pin": want0 if after[3] == "old" else sha(NEW)}
        if after[3] == "old":
            assert read(c.m.runsh) == c.hook_before
        else:
            assert c.back() == sha(OLD if present else P0)
        assert c.leftovers() == []
        assert c.log() == [l % (sha(NEW), len(NEW)) if l == INSTALLED else l for l in log]
        # Whatever the ending, the boot hook finds a program that a pin names.
        if su.BUSYBOX and present:
            assert c.hook_pick() is not None
    finally:
        c.cleanup()
