#!/usr/bin/env python3
"""The self-update fallback on the virtual goggles, with real boots.

A new manager that never comes up is installed through the self-update API of the manager on
the card, so the boot hook's pins are the ones the manager writes. The board is then powered on
again and again: the hook starts the new program and counts the boots, and after its set number
it starts the previous manager, which makes the switch permanent, reports it in /api/status and
answers with the same password and apps. A later self-update that comes up clears the report.

Power cuts: the board is cut while the hook writes its boot counter (a boot of the failing
program) and while the fallback boot runs (the hook's note, the manager switching back, its mark
of having come up). After each cut the checker repairs the card, and the board must reach a
manager that answers within a bounded number of further boots, with the switch made and
reported, and the next boot must start the pinned manager directly.

    fallback.py [--fs vfat|exfat ...] [--cuts N] [--jobs N]

powercut.py --short runs this scenario with one cut of each kind alongside its own cuts.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import struct
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import powercut as pc  # noqa: E402
import vgoggles as vg  # noqa: E402
import harness  # noqa: E402

MGR_DIR = "/record/sarvik/manager"
PROG = MGR_DIR + "/svkmgr"
PREV = MGR_DIR + "/svkmgr.prev"
# The hook's own number of boots before it gives up on a program (svk_tries in run.sh).
TRIES = int(re.search(r"^svk_tries=(\d+)$", open(vg.HOOK_SRC).read(), re.M).group(1))
NEVER_UP_SAYS = "never-up build"


def never_up_program(tag):
    """A static ARM Linux program that writes one line to stderr and exits with status 1: a
    manager build that dies before it ever listens. Written out by hand (ELF header, one load
    segment, nine instructions) so that it needs no toolchain and its bytes are fixed."""
    msg = ("%s %s\n" % (NEVER_UP_SAYS, tag)).encode()
    if len(msg) > 255:
        raise ValueError("message too long")
    base, hdr = 0x10000, 52 + 32
    code = [
        0xE3A00002,            # mov r0, #2          stderr
        0xE28F1014,            # add r1, pc, #20     the message, 32 bytes into the code
        0xE3A02000 | len(msg),  # mov r2, #len
        0xE3A07004,            # mov r7, #4          write
        0xEF000000,            # svc #0
        0xE3A00001,            # mov r0, #1          status 1
        0xE3A07001,            # mov r7, #1          exit
        0xEF000000,            # svc #0
    ]
    body = b"".join(struct.pack("<I", c) for c in code) + msg
    size = hdr + len(body)
    ehdr = b"\x7fELF\x01\x01\x01" + b"\0" * 9 + struct.pack(
        "<HHIIIIIHHHHHH", 2, 0x28, 1, base + hdr, 52, 0, 0x05000000, 52, 32, 1, 0, 0, 0)
    phdr = struct.pack("<IIIIIIII", 1, 0, base, base, size, size, 5, 0x1000)
    return ehdr + phdr + body


class Look:
    """What one boot of the board shows: the hook's log, the manager folder, the pins."""

    def __init__(self, board):
        self.files, self.state, self.pins, self.boot, self.out = {}, {}, {}, [], []
        lines = board.run(
            "cd %s; sha256sum svkmgr svkmgr.prev svkmgr.new 2>/dev/null; "
            "for f in svkmgr.tries svkmgr.good svkmgr.fallback; do "
            "[ -f $f ] && echo \"state $f=$(cat $f)\"; done; cd /; "
            "grep -e '^    want=' -e '^    back=' %s; "
            "sed 's/^/boot /' /tmp/sarvik-boot.log; sed 's/^/out /' /tmp/sarvik-manager.out"
            % (MGR_DIR, pc.HOOK), 60)
        for l in lines:
            l = l.rstrip("\r")
            m = re.match(r"^([0-9a-f]{64})  (\S+)$", l)
            if m:
                self.files[m.group(2)] = m.group(1)
            elif l.startswith("state "):
                k, v = l[6:].split("=", 1)
                self.state[k] = v.strip()
            elif re.match(r"^    (want|back)=[0-9a-f]{64}$", l):
                k, v = l.strip().split("=")
                self.pins.setdefault(k, v)
            elif l.startswith("boot "):
                self.boot.append(l[5:])
            elif l.startswith("out "):
                self.out.append(l[4:])
        started = [l.split("starting ", 1)[1] for l in self.boot
                   if l.startswith("svkmgr boot: starting ")]
        self.started = started[-1] if started else None
        self.started_sha = self.files.get(os.path.basename(self.started)) if self.started else None


class Scenario:
    """One card on one file system, taken through the whole fallback."""

    def __init__(self, kit, ctx, bases, fs, work):
        self.kit, self.ctx, self.bases, self.fs = kit, ctx, bases, fs
        self.work = os.path.join(work, "%s-fallback" % fs)
        os.makedirs(self.work, exist_ok=True)
        self.bad = never_up_program("for the fallback test")
        self.good = ctx.mgr1
        self.later = ctx.mgr2
        self.sha_bad, self.sha_good, self.sha_later = (pc.sha(x) for x in (self.bad, self.good,
                                                                           self.later))
        self.saved = {}
        self.calib = {}
        self.t0 = time.monotonic()

    def say(self, msg):
        print("fallback: %s: %.0f s: %s" % (self.fs, time.monotonic() - self.t0, msg), flush=True)

    def board(self, card, flash, trace=False):
        return vg.Board(self.kit, card, flash, self.fs, relay=True, trace_writes=trace)

    def save(self, name, card, flash):
        self.saved[name] = pc.copy_disks(card, flash, os.path.join(self.work, name))

    # ---------------------------------------------------------------------------- the chain

    def ran_never_up(self, b):
        """Waits until the never-up build has said its line (it was started in the background);
        then nothing may answer on the manager's port."""
        end = time.monotonic() + 20
        while time.monotonic() < end:
            if any(NEVER_UP_SAYS in l for l in b.run("cat /tmp/sarvik-manager.out")):
                return not b.wait_http(1)
            time.sleep(0.3)
        return False

    def run_uncut(self, ready=lambda kind: None):
        """The whole story without a cut; every step checked. Raises AssertionError. ready(kind)
        is called once the cuts of that kind can start, so that they run beside the rest."""
        state, card, flash, _ = self.bases.booted(self.fs, "apps")
        card, flash = pc.copy_disks(card, flash, os.path.join(self.work, "uncut"))

        b = vg.Board(self.kit, card, flash, self.fs, relay=True, resume=state)
        try:
            assert b.wait_http(), "the saved board does not answer"
            r = pc.selfupdate(pc.signed_in(b, pc.PW1), self.bad)
            assert r.status == 200, "installing the never-up build: %r" % r
            lk = Look(b)
            assert lk.pins == {"want": self.sha_bad, "back": self.sha_good}, lk.pins
            assert lk.files.get("svkmgr") == self.sha_bad and lk.files.get("svkmgr.prev") == \
                self.sha_good, lk.files
        finally:
            b.poweroff()
        self.say("never-up build installed through the API; pins want=%s back=%s"
                 % (self.sha_bad[:12], self.sha_good[:12]))

        for n in range(1, TRIES + 1):
            b = self.board(card, flash, trace=True)
            try:
                assert b.boot() == 0, "hook refused"
                self.calib["counter"] = b.settled_writes()
                assert self.ran_never_up(b), "the never-up build did not run, or something answered"
                lk = Look(b)
                assert lk.started == PROG and lk.started_sha == self.sha_bad, (lk.boot, lk.files)
                assert lk.state.get("svkmgr.tries") == "%s %d" % (self.sha_bad, n), lk.state
            finally:
                b.poweroff()
            self.save("bad%d" % n, card, flash)
            self.say("boot %d: the hook started the never-up build and counted %d (%d block writes "
                     "to the hook's end)" % (n, n, self.calib["counter"]))
            if n == TRIES - 1:
                ready("counter")

        b = self.board(card, flash, trace=True)
        try:
            assert b.boot() == 0, "hook refused"
            assert b.wait_http(), "the previous manager did not answer after the fallback"
            self.calib["fallback"] = b.settled_writes()
            self.check_fell_back(b, Look(b), first=True)
        finally:
            b.poweroff()
        self.say("boot %d: the previous manager answers, switch made and reported (%d block writes "
                 "to its first answer)" % (TRIES + 1, self.calib["fallback"]))
        ready("fallback")

        b = self.board(card, flash)
        try:
            assert b.boot() == 0 and b.wait_http(), "the kept manager does not come up"
            lk = Look(b)
            assert lk.boot == ["svkmgr boot: starting %s" % PROG], lk.boot
            br = pc.signed_in(b, pc.PW1)
            assert status(br)["fallback"] == {"failed": self.sha_bad, "boots": TRIES}
            r = pc.selfupdate(br, self.later)
            assert r.status == 200, "a later self-update: %r" % r
            assert status(br)["fallback"] is None, "the report stays after a new self-update"
            lk = Look(b)
            assert "svkmgr.fallback" not in lk.state and "svkmgr.tries" not in lk.state, lk.state
            assert lk.pins == {"want": self.sha_later, "back": self.sha_good}, lk.pins
        finally:
            b.poweroff()

        b = self.board(card, flash)
        try:
            assert b.boot() == 0 and b.wait_http(), "the later manager does not come up"
            br = pc.signed_in(b, pc.PW1)
            assert status(br)["fallback"] is None
            assert pc.APP in apps(br)
            lk = Look(b)
            assert lk.started == PROG and lk.started_sha == self.sha_later, (lk.boot, lk.files)
            assert lk.state.get("svkmgr.good") == self.sha_later and "svkmgr.tries" not in lk.state, \
                lk.state
        finally:
            b.poweroff()
        self.say("a later self-update came up and cleared the report")

    def check_fell_back(self, b, lk, first):
        """The board's state once the previous manager runs again after the fallback."""
        if first:
            assert lk.boot == [
                "svkmgr boot: fallback: %s has not come up in %d boots; starting %s"
                % (PROG, TRIES, PREV),
                "svkmgr boot: starting %s" % PREV], lk.boot
        # The manager may have switched the files already; that it answers shows which it is.
        br = pc.signed_in(b, pc.PW1)
        assert pc.APP in apps(br), "the app is gone"
        assert status(br)["fallback"] == {"failed": self.sha_bad, "boots": TRIES}
        lk = Look(b)  # after its first answer: switched for good and marked
        assert lk.files.get("svkmgr") == self.sha_good and lk.files.get("svkmgr.prev") == \
            self.sha_bad and "svkmgr.new" not in lk.files, lk.files
        assert lk.pins == {"want": self.sha_good, "back": self.sha_bad}, lk.pins
        assert lk.state.get("svkmgr.good") == self.sha_good and "svkmgr.tries" not in lk.state, \
            lk.state
        said = b.run("cat /tmp/sarvik/manager.log")
        line = "selfupdate: fallback: %s did not come up in %d boots; switched back to pin=%s" % (
            self.sha_bad, TRIES, self.sha_good)
        if first:
            assert any(line in l for l in said), said[-10:]

    # ---------------------------------------------------------------------------- cuts

    def cut(self, index, kind, at_write):
        """Cuts the power at the at_write-th block write of a boot: the last boot of the failing
        program ("counter") or the boot that falls back ("fallback"). Returns an outcome record."""
        start = {"counter": "bad%d" % (TRIES - 1), "fallback": "bad%d" % TRIES}[kind]
        rec = {"fs": self.fs, "writer": "fallback-" + kind, "at_write": at_write,
               "after_answer_s": None, "problems": [], "fsck": 0}
        t0 = time.monotonic()
        where = os.path.join(self.work, "cut-%s-%03d" % (kind, index))
        card, flash = pc.copy_disks(*self.saved[start], where)
        try:
            b = self.board(card, flash, trace=True)
            # As in the measured boot, someone opens the panel once a manager listens.
            # The never-up build never answers: its boot is done once the hook has run.
            answered = []
            if kind == "counter":
                answered.append(True)
            else:
                threading.Thread(target=lambda: answered.append(b.wait_http(60)),
                                 daemon=True).start()
            if not b.cut_at_write(at_write, 120, done=lambda: answered and any(
                    "vgoggles: ready" in l for l in b.console)):
                rec["short_of"] = at_write  # this boot took fewer writes than the measured one
            rec["writes"] = b.writes
            for disk in (card, flash):
                rc, out = vg.fsck(disk, self.fs)
                rec["fsck"] = max(rec["fsck"], rc)
                if rc not in (0, 1):
                    rec["problems"].append("fsck could not repair %s: %s" % (disk, out[-300:]))
            rec["problems"] += self.recover(card, flash, rec)
        except (AssertionError, RuntimeError, TimeoutError, OSError) as e:
            rec["problems"].append("%s: %s" % (type(e).__name__, e))
        rec["t_all"] = round(time.monotonic() - t0, 1)
        shutil.rmtree(where, ignore_errors=True)
        return rec

    def recover(self, card, flash, rec):
        """Boots after a cut until a manager answers; then the fallback must be made and
        reported, and one more boot must start the pinned manager directly."""
        # The boots the hook may still owe the failing program, a torn count of one of them,
        # and the boot that falls back.
        for boot in range(1, TRIES + 3):
            b = self.board(card, flash)
            try:
                if b.boot() != 0:
                    return ["boot %d after the cut: the hook refused: %s" % (
                        boot, b.run("cat /tmp/sarvik-boot.log")[-2:])]
                lk = Look(b)
                # Only a manager changes the card's programs: "svkmgr" still the never-up
                # build after the hook started it means this boot went to the never-up build.
                if lk.started == PROG and lk.started_sha == self.sha_bad:
                    if lk.pins.get("want") != self.sha_bad:
                        return ["boot %d after the cut started the never-up build, pins %s" % (
                            boot, lk.pins)]
                    if not self.ran_never_up(b):
                        return ["boot %d after the cut: the never-up build did not run" % boot]
                    continue
                if not b.wait_http():
                    return ["boot %d after the cut: the previous manager does not answer" % boot]
                self.check_fell_back(b, lk, first=False)
                rec["files"] = "fell back at boot %d" % boot
                left = [l for l in b.run("find /record /local -type f")
                        if any(t in l for t in pc.TEMP_TAGS)]
                if left:
                    return ["temporary files left: %s" % left]
            finally:
                b.poweroff()
            b = self.board(card, flash)
            try:
                if b.boot() != 0 or not b.wait_http():
                    return ["the boot after the fallback does not start a manager"]
                lk = Look(b)
                if lk.boot != ["svkmgr boot: starting %s" % PROG] or lk.started_sha != self.sha_good:
                    return ["the boot after the fallback: %s" % lk.boot]
                if status(pc.signed_in(b, pc.PW1))["fallback"] != {"failed": self.sha_bad,
                                                                     "boots": TRIES}:
                    return ["the fallback is no longer reported"]
            finally:
                b.poweroff()
            return []
        return ["no manager answered in %d boots after the cut" % (TRIES + 2)]


def status(br):
    r = br.get("/api/status")
    if r.status != 200:
        raise AssertionError("status: %r" % r)
    return r.json()


def apps(br):
    r = br.get("/api/list")
    if r.status != 200:
        raise AssertionError("list: %r" % r)
    return r.text


def plan(scn, kind, cuts, short):
    """Cut points by block writes: of the failing program's boot up to the hook's end (the
    count is written there: data, both allocation tables, the entry, the free count), and of the
    fallback boot up to the manager's first answer."""
    n = max(1, scn.calib[kind])
    if short:
        return [max(1, n // 2)]
    k = max(1, cuts // 2)
    return sorted({1 + (n - 1) * i // max(1, k - 1) for i in range(k)})


def story(kit, ctx, bases, fs, work, pool, cuts, short):
    """The uncut story; its cuts go into the pool as soon as their starting card is saved.
    Returns (futures of the cuts' records, problems of the story); it never waits for the pool
    itself."""
    scn = Scenario(kit, ctx, bases, fs, work)
    jobs = []

    def ready(kind):
        for w in plan(scn, kind, cuts, short):
            jobs.append(pool.submit(scn.cut, len(jobs), kind, w))
    try:
        scn.run_uncut(ready)
    except (AssertionError, RuntimeError, TimeoutError, OSError) as e:
        return jobs, ["%s/fallback: the uncut story failed: %s: %s" % (fs, type(e).__name__, e)]
    return jobs, []


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--fs", action="append", choices=vg.FS_TYPES)
    ap.add_argument("--cuts", type=int, default=8, help="cuts per file system")
    ap.add_argument("--short", action="store_true", help="one cut of each kind, vfat only")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    ap.add_argument("--report", help="write every cut's record here (JSON)")
    ap.add_argument("--mgr", help="the goggles' program to test (default: build this tree's)")
    a = ap.parse_args()
    fss = a.fs or (["vfat"] if a.short else list(vg.FS_TYPES))
    try:
        kit = vg.Kit(mgr_bin=a.mgr)
    except vg.Unavailable as e:
        print("fallback: the board's packages are not available: %s" % e, file=sys.stderr)
        return 3
    ctx = pc.Ctx(kit)
    base = os.path.join(vg.BUILD, "powercut")
    os.makedirs(base, exist_ok=True)
    work = tempfile.mkdtemp(prefix="fallback", dir=base)
    t0 = time.monotonic()
    bases = pc.Bases(kit, ctx, work)
    records, problems = [], []
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        stories = [pool.submit(story, kit, ctx, bases, fs, work, pool, a.cuts, a.short)
                   for fs in fss]
        for s in stories:
            jobs, p = s.result()
            problems += p
            records += [j.result() for j in jobs]
    shutil.rmtree(work, ignore_errors=True)
    for rec in records:
        pc.print_record(rec)
    for p in problems:
        print("fallback: PROBLEM: " + p, flush=True)
    bad = [r for r in records if r["problems"]]
    print("fallback: %d cuts, %d left the board without a working manager, %.0f s" % (
        len(records), len(bad), time.monotonic() - t0))
    if a.report:
        with open(a.report, "w") as f:
            json.dump({"cuts": records, "problems": problems}, f, indent=1)
    return 1 if bad or problems else 0


if __name__ == "__main__":
    sys.exit(main())
