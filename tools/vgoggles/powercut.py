#!/usr/bin/env python3
"""Power cuts on the virtual goggles.

For each writer that changes the card, the board is booted from a prepared card, the writer is
asked to do its change through the API, and the power is cut (the emulator killed) at a point
chosen by counting the board's block writes since the request, or by time after the answer.
Then the card is checked and repaired by the file system's own checker, the board boots again,
and what it finds must be whole: every file holds its old or its new content, a change that was
answered as done holds its new content, the password works, the boot hook starts a manager whose
hash matches the pin, and no temporary file stays.

    powercut.py [--fs vfat|exfat ...] [--writer NAME ...] [--cuts N] [--jobs N] [--report FILE]

--short runs two cuts per writer (the test suite's version). Exit status 0 when every cut
left the board whole, 1 otherwise.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import urlencode

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))

import vgoggles as vg  # noqa: E402
import harness  # noqa: E402

EMPTY = hashlib.sha256(b"").hexdigest()
PW1 = "first pass 1234"
PW2 = "second pass 5678"
APP = "demo"
ASSET = "data/level.bin"
# Names start-up must clear: temporary files of the durable write and a staged program.
TEMP_TAGS = (".tmp-dur.", ".svk-new.", "/svkmgr.new")
CARD = "/record/sarvik"
AUTH = CARD + "/data/auth"
MGR = CARD + "/manager/svkmgr"
PREV = CARD + "/manager/svkmgr.prev"
HOOK = "/local/shell/run.sh"
HOOK_STATE = ("svkmgr.tries", "svkmgr.good", "svkmgr.fallback")


class Remote:
    """The board's manager as the system tests' browser sees it."""
    raw = harness.Manager.raw
    request = harness.Manager.request
    get = harness.Manager.get
    post = harness.Manager.post

    def __init__(self, port):
        self.port = port


def sha(b):
    return hashlib.sha256(b).hexdigest()


def blob(tag, size):
    """Distinct, reproducible content of about size bytes."""
    seed = hashlib.sha256(tag.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


class Ctx:
    """What the writers share: the two manager programs and the test files."""

    def __init__(self, kit):
        with open(kit.mgr_bin, "rb") as f:
            self.mgr1 = f.read()
        # The same program with a tail: it runs alike but has another hash, so the card shows
        # which of the two the hook was pinned to.
        self.mgr2 = self.mgr1 + b"\0" * 4096 + b"second build\n"
        self.app1 = blob("app one", 300_000)
        self.app2 = blob("app two", 420_000)
        self.asset1 = blob("asset one", 90_000)
        self.asset2 = blob("asset two", 150_000)


def signed_in(board, password):
    b = harness.Browser(Remote(board.port))
    r = b.login(password)
    if r.status != 200:
        raise RuntimeError("login failed: %r" % r)
    return b


def must(r, what):
    if r.status != 200:
        raise RuntimeError("%s: %r" % (what, r))


def selfupdate(b, body):
    return b.post("/api/selfupdate?sha256=" + sha(body), body, timeout=120)


# The cards the writers start from: "blank" as it leaves the factory, "apps" with the password
# PW1 and one app with a manifest and an asset, "updated" with the password and a self-update
# behind it (so there is a previous program to go back to). Each is made once per file system.
def prep_apps(b, c):
    must(b.setup(PW1), "setup")
    must(b.post("/api/upload?name=" + APP, c.app1, timeout=60), "upload")
    must(b.post("/api/manifest?name=" + APP, urlencode({"desc": "before", "modes": "normal"})),
         "manifest")
    must(b.post("/api/file?name=%s&path=%s" % (APP, ASSET), c.asset1, timeout=60), "asset")


def prep_updated(b, c):
    must(b.setup(PW1), "setup")
    must(selfupdate(b, c.mgr2), "selfupdate")


BASES = {"apps": ("blank", prep_apps), "updated": ("blank", prep_updated)}

# Each writer: the card it starts from and the change, made through a browser that is signed in
# (or, on a blank card, has loaded the page).
WRITERS = {
    "setup": dict(base="blank", change=lambda b, c: b.setup(PW1)),
    "password": dict(change=lambda b, c: b.post("/api/password",
                                                urlencode({"current": PW1, "new": PW2}))),
    "autorun": dict(change=lambda b, c: b.post("/api/autorun?name=%s&on=1" % APP)),
    "manifest": dict(change=lambda b, c: b.post("/api/manifest?name=" + APP,
                                                urlencode({"desc": "after the change",
                                                           "version": "2"}))),
    "upload": dict(change=lambda b, c: b.post("/api/upload?name=" + APP, c.app2, timeout=60)),
    "asset": dict(change=lambda b, c: b.post("/api/file?name=%s&path=%s" % (APP, ASSET),
                                             c.asset2, timeout=60)),
    "asset-delete": dict(change=lambda b, c: b.post("/api/file?name=%s&path=%s&op=delete"
                                                    % (APP, ASSET))),
    "selfupdate": dict(change=lambda b, c: selfupdate(b, c.mgr2)),
    "rollback": dict(base="updated",
                     change=lambda b, c: b.post("/api/selfupdate?op=rollback", timeout=120)),
    # The program in place again: only the hook's pin is rewritten and confirmed.
    "pin": dict(change=lambda b, c: selfupdate(b, c.mgr1)),
}


def console_inventory(board):
    """{path: sha256} of every file on both disks, read on the running board after a sync."""
    out = {}
    for line in board.run("sync; find /record /local -type f -exec sha256sum {} +", 60):
        parts = line.split()
        if len(parts) == 2 and len(parts[0]) == 64:
            out[parts[1]] = parts[0]
    return out


class Bases:
    """The starting cards, each made once (per file system) by whoever needs it first."""

    def __init__(self, kit, ctx, work):
        self.kit, self.ctx, self.work = kit, ctx, work
        self.lock = threading.Lock()
        self.locks, self.made = {}, {}

    def get(self, fs, name):
        key = (fs, name)
        with self.lock:
            lock = self.locks.setdefault(key, threading.Lock())
        with lock:
            if key not in self.made:
                self.made[key] = self._make(fs, name)
            return self.made[key]

    def booted(self, fs, name):
        """The card name just booted, its manager answering, saved to go on from: (state, card,
        flash, {path: sha256} of both disks before the boot hook ran)."""
        return self.get(fs, "booted-" + name)

    def _boot_and_save(self, fs, name):
        card, flash = self.get(fs, name)
        d = os.path.join(self.work, "booted-%s-%s" % (fs, name))
        os.makedirs(d, exist_ok=True)
        tc, tf = copy_disks(card, flash, os.path.join(d, "booting"))
        board = vg.Board(self.kit, tc, tf, fs, extra=["vg.inventory=1"], relay=True)
        try:
            inventory = board.inventory()
            if board.boot() != 0 or not board.wait_http():
                raise RuntimeError("the board did not start its manager")
            state = os.path.join(d, "state")
            card, flash = os.path.join(d, "card.img"), os.path.join(d, "flash.img")
            board.save(state, card, flash)
        finally:
            board.kill()
        shutil.rmtree(os.path.join(d, "booting"), ignore_errors=True)
        return state, card, flash, inventory

    def _make(self, fs, name):
        if name.startswith("booted-"):
            return self._boot_and_save(fs, name[len("booted-"):])
        if name == "blank":
            return self.kit.pristine(fs)
        parent, prep = BASES[name]
        pc, pf = self.get(fs, parent)
        d = os.path.join(self.work, "base-%s-%s" % (fs, name))
        card, flash = copy_disks(pc, pf, d)
        board = vg.Board(self.kit, card, flash, fs, relay=True)
        try:
            if board.boot() != 0 or not board.wait_http():
                raise RuntimeError("the board did not start its manager")
            prep(harness.Browser(Remote(board.port)), self.ctx)
        finally:
            board.poweroff()
        return card, flash


def copy_disks(card, flash, where):
    os.makedirs(where, exist_ok=True)
    out = os.path.join(where, "card.img"), os.path.join(where, "flash.img")
    for src, dst in zip((card, flash), out):
        subprocess.run(["cp", "--sparse=always", src, dst], check=True)
    return out


class Run:
    """One writer on one file system: its starting card, the change measured once uncut."""

    def __init__(self, kit, ctx, bases, fs, name, work):
        self.kit, self.ctx, self.bases, self.fs, self.name = kit, ctx, bases, fs, name
        self.w = WRITERS[name]
        self.work = os.path.join(work, "%s-%s" % (fs, name))
        os.makedirs(self.work, exist_ok=True)

    def password_before(self):
        return None if self.w.get("base") == "blank" else PW1

    def password_after(self):
        return PW2 if self.name == "password" else PW1

    def _resume(self, where):
        """The starting card as its board runs after a boot: every cut goes on from the same
        saved board (memory, devices and disks together) instead of booting it again; the boot
        after the cut is a real one."""
        card, flash = copy_disks(self.base_card, self.base_flash, where)
        board = vg.Board(self.kit, card, flash, self.fs, trace_writes=True, relay=True,
                         resume=self.base_state)
        if not board.wait_http():
            board.kill()
            raise RuntimeError("the saved board does not answer")
        return board, card, flash

    def calibrate(self):
        """The change once without a cut: how many block writes it takes, and what the card
        holds before and after."""
        self.base_state, self.base_card, self.base_flash, self.old = self.bases.booted(
            self.fs, self.w.get("base", "apps"))
        board, card, flash = self._resume(os.path.join(self.work, "uncut"))
        try:
            b = self._browser(board)
            w0 = board.writes
            t0 = time.monotonic()
            r = self.w["change"](b, self.ctx)
            self.answer_s = time.monotonic() - t0
            if r.status != 200:
                raise RuntimeError("the uncut change failed: %r" % r)
            self.writes_to_answer = board.settled_writes() - w0
            self.new = console_inventory(board)
        finally:
            board.kill()
        self.changed = sorted(p for p in set(self.old) | set(self.new)
                              if self.old.get(p) != self.new.get(p))

    def _browser(self, board):
        pw = self.password_before()
        if pw is None:
            b = harness.Browser(Remote(board.port))
            b.load_page()
            return b
        return signed_in(board, pw)

    def safe_cut(self, index, at_write=None, after_answer=None):
        try:
            return self.cut(index, at_write, after_answer)
        except (RuntimeError, TimeoutError, OSError, subprocess.SubprocessError) as e:
            return {"fs": self.fs, "writer": self.name, "at_write": at_write,
                    "after_answer_s": after_answer, "t_all": 0, "fsck": 0,
                    "problems": ["the cut could not be made: %s" % e]}

    def cut(self, index, at_write=None, after_answer=None):
        """One power cut; returns its outcome record."""
        t_start = time.monotonic()
        where = os.path.join(self.work, "cut%03d" % index)
        rec = {"fs": self.fs, "writer": self.name, "at_write": at_write,
               "after_answer_s": after_answer, "problems": []}
        board, card, flash = self._resume(where)
        answer = {}
        try:
            b = self._browser(board)
            w0 = board.writes

            def change():
                try:
                    answer["r"] = self.w["change"](b, self.ctx)
                except OSError as e:
                    answer["e"] = str(e)
                answer["t"] = time.monotonic()

            t = threading.Thread(target=change, daemon=True)
            t.start()
            if at_write is not None:
                if not board.cut_at_write(w0 + at_write, 120, done=lambda: "t" in answer):
                    rec["short_of"] = at_write  # this time the change took fewer writes
            else:
                t.join(120)
                time.sleep(after_answer)
                board.kill()
            # An answer the board had sent before the cut counts, even when it is read after.
            t.join(10)
            answered = "r" in answer and answer["r"].status == 200
            rec["answered"] = answered
            rec["writes"] = board.writes - w0
        finally:
            board.kill()
        rec["t_cut"] = round(time.monotonic() - t_start, 1)
        rec["fsck"] = 0
        for disk in (card, flash):
            rc, out = vg.fsck(disk, self.fs)
            rec["fsck"] = max(rec["fsck"], rc)
            what = os.path.basename(disk)
            if rc not in (0, 1):
                rec["problems"].append("fsck could not repair %s (%d): %s" % (what, rc, out[-300:]))
            if rc == 1:
                rec.setdefault("fsck_said", []).extend(
                    "%s: %s" % (what, l) for l in out.splitlines()[-6:] if l.strip())
            rc2, out2 = vg.fsck(disk, self.fs, repair=False)
            if rc2 != 0:
                rec["problems"].append("%s still damaged after repair: %s" % (what, out2[-300:]))
        self.check(rec, card, flash, answered)
        rec["t_all"] = round(time.monotonic() - t_start, 1)
        shutil.rmtree(where, ignore_errors=True)
        return rec

    def check(self, rec, card, flash, answered):
        board = vg.Board(self.kit, card, flash, self.fs, extra=["vg.inventory=1"], relay=True)
        p = rec["problems"]
        try:
            now = board.inventory()
            hook = board.boot()
            up = hook == 0 and board.wait_http()
            if not up:
                p.append("the board does not start a manager (hook exit %s): %s" % (
                    hook, board.run("cat /tmp/sarvik-boot.log")[-3:]))
            self._check_files(rec, now, answered)
            self._check_pin(rec, board, now, up)
            if up:
                self._check_password(rec, board, now, answered)
                # Start-up has run; what it did not clear stays.
                left = [l for l in board.run("find /record /local -type f")
                        if any(t in l for t in TEMP_TAGS)]
                if left:
                    p.append("temporary files left: %s" % left)
            errs = [l for l in board.run("dmesg | grep -i -e 'fat-fs' -e 'exfat' -e 'I/O error'")
                    if "error" in l.lower() or "remount" in l.lower()]
            if errs:
                rec["kernel_said"] = errs[-4:]
        except (RuntimeError, TimeoutError, OSError) as e:
            p.append("check failed: %s" % e)
        finally:
            board.kill()

    def _check_pin(self, rec, board, now, up):
        """The program the hook started must carry one of the hook's pins."""
        pins = {}
        for l in board.run("grep -e '^    want=' -e '^    back=' %s" % HOOK):
            m = re.match(r"^    (want|back)=([0-9a-f]{64})$", l.strip("\r"))
            if m:
                pins.setdefault(m.group(1), m.group(2))
        started = [l.split("starting ", 1)[1].strip() for l in board.run("cat /tmp/sarvik-boot.log")
                   if "svkmgr boot: starting " in l]
        if not started:
            if up:
                rec["problems"].append("a manager answers but the hook did not start one")
            return
        got = now.get(started[-1])
        if got is None or got not in pins.values():
            rec["problems"].append("the hook started %s, which matches no pin" % started[-1])
        rec["started"] = os.path.basename(started[-1])

    def _check_files(self, rec, now, answered):
        p = rec["problems"]
        outcome = set()
        for path in sorted(set(self.old) | set(self.new) | set(now)):
            got, old, new = now.get(path), self.old.get(path), self.new.get(path)
            if any(t in path for t in TEMP_TAGS):
                continue  # judged after start-up
            if os.path.basename(path) in HOOK_STATE:
                continue  # the hook's own boot counters, rewritten at every boot
            if re.fullmatch(r"/(record|local)/FSCK\d+\.REC", path):
                rec["recovered"] = rec.get("recovered", 0) + 1
                continue  # clusters the checker found without a file: its own output
            if path == AUTH and self.name in ("setup", "password"):
                continue  # a new salt each time: judged by the password
            if got == old == new:
                continue
            if got == new and got != old:
                outcome.add("new")
            elif got == old:
                outcome.add("old")
                if answered:
                    p.append("%s: answered as done but the card holds the old content" % path)
            elif old is None and got == EMPTY and not answered:
                # FAT keeps a new name's entry in two places; between their flushes a brand-new
                # file shows up empty. The change was not confirmed, and nothing old was lost.
                outcome.add("new-file-empty")
            elif got is None:
                p.append("%s: lost (neither old nor new content)" % path)
            else:
                p.append("%s: mixed or damaged content" % path)
        rec["files"] = "/".join(sorted(outcome)) or "-"

    def _check_password(self, rec, board, now, answered):
        p = rec["problems"]
        if self.name not in ("setup", "password"):
            try:
                signed_in(board, self.password_after())
            except RuntimeError as e:
                p.append("the password no longer works: %s" % e)
            return
        b = harness.Browser(Remote(board.port))
        mode = harness.page_mode(b.load_page())
        if self.name == "setup":
            if mode == "damaged" and now.get(AUTH) == EMPTY and not answered:
                # The first password's file cut before its entry was complete: the panel stays
                # locked until the file is deleted from the card, never open to the Wi-Fi.
                rec["files"] = "new-file-empty"
                return
            if mode == "setup":
                rec["files"] = "old"
                if answered:
                    p.append("setup answered as done but the panel offers setup again")
                if now.get(AUTH) is not None:
                    p.append("an auth file is on the card but the panel offers setup: "
                             "open to anyone on the Wi-Fi")
                return
            if b.login(PW1).status == 200:
                rec["files"] = "new"
            else:
                p.append("the password set up no longer works (page mode %s)" % mode)
            return
        if mode == "setup":
            p.append("the panel offers setup again after a password change: open to anyone")
            return
        if b.login(PW2).status == 200:
            rec["files"] = "new"
        elif b.login(PW1).status == 200:
            rec["files"] = "old"
            if answered:
                p.append("the change was answered as done but the old password is in force")
        else:
            p.append("neither the old nor the new password works (page mode %s)" % mode)


def plan(run, cuts, short):
    """Cut points spread over the change: by block writes up to the answer, then by time."""
    n = max(1, run.writes_to_answer)
    if short:
        # Inside the change, and just after its answer.
        return [("w", max(1, n // 2)), ("t", 0.0)][:cuts]
    # Writes the answer waited for, then the time the kernel may still hold the change back.
    after = [0.0, 1.0, 5.0, 15.0, 35.0, 60.0][:max(1, cuts // 2)]
    by_writes = max(1, cuts - len(after))
    pts = sorted({1 + (n - 1) * i // max(1, by_writes - 1) for i in range(by_writes)})
    return [("w", k) for k in pts] + [("t", t) for t in after]


def print_record(rec):
    where = ("write %d" % rec["at_write"]) if rec["at_write"] is not None else \
        ("%.1f s after the answer" % rec["after_answer_s"])
    if rec.get("short_of"):
        where += " (not reached: this time %d writes; cut once idle)" % rec.get("writes", 0)
    print("powercut: %s/%s cut at %s (%s, %s s): %s%s" % (
        rec["fs"], rec["writer"], where,
        "answered" if rec.get("answered") else "unanswered", rec["t_all"], rec.get("files", "?"),
        "" if not rec["problems"] else " PROBLEMS: " + "; ".join(rec["problems"])),
        flush=True)
    if rec["problems"]:
        for k in ("fsck_said", "kernel_said"):
            for l in rec.get(k, []):
                print("powercut:     %s: %s" % (k.split("_")[0], l), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--fs", action="append", choices=vg.FS_TYPES)
    ap.add_argument("--writer", action="append", choices=sorted(WRITERS) + ["fallback"],
                    help="a writer of the card, or the self-update fallback over real boots "
                    "(fallback.py); default: all")
    ap.add_argument("--cuts", type=int, default=12, help="cuts per writer and file system")
    ap.add_argument("--short", action="store_true", help="two cuts per writer, vfat only")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    ap.add_argument("--report", help="write every cut's record here (JSON)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--mgr", help="the goggles' program to test (default: build this tree's)")
    a = ap.parse_args()
    fss = a.fs or (["vfat"] if a.short else list(vg.FS_TYPES))
    writers = a.writer or list(WRITERS) + ["fallback"]
    try:
        kit = vg.Kit(mgr_bin=a.mgr)
    except vg.Unavailable as e:
        print("powercut: the board's packages are not available: %s" % e, file=sys.stderr)
        return 3
    ctx = Ctx(kit)
    base = os.path.join(vg.BUILD, "powercut")
    os.makedirs(base, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run", dir=base)
    t0 = time.monotonic()
    bases = Bases(kit, ctx, work)
    runs = [Run(kit, ctx, bases, fs, w, work) for fs in fss for w in writers if w in WRITERS]
    for fs in fss:
        kit.pristine(fs)
    records = []
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        # Each writer's cuts start as soon as its own measurement is done.
        def measure(run):
            run.calibrate()
            print("powercut: %s/%s: %d block writes to the answer (%.1f s), changes %s" % (
                run.fs, run.name, run.writes_to_answer, run.answer_s, run.changed), flush=True)
            out = []
            for i, (kind, v) in enumerate(plan(run, a.cuts, a.short)):
                kw = {"at_write": v} if kind == "w" else {"after_answer": v}
                out.append(pool.submit(run.safe_cut, i, **kw))
            return out
        # The fallback story is a chain of boots; it starts first so that it ends with the rest.
        import fallback
        stories = [(fs, pool.submit(fallback.story, kit, ctx, bases, fs, work, pool, a.cuts,
                                    a.short)) for fs in fss if "fallback" in writers]
        jobs = []
        for f in [pool.submit(measure, run) for run in runs]:
            jobs += f.result()
        for fs, s in stories:
            more, problems = s.result()
            jobs += more
            for p in problems:
                print("powercut: PROBLEM: " + p, flush=True)
                records.append({"fs": fs, "writer": "fallback", "at_write": None,
                                "after_answer_s": None, "fsck": 0, "problems": [p]})
        for j in jobs:
            rec = j.result()
            records.append(rec)
            print_record(rec)
    if not a.keep:
        shutil.rmtree(work, ignore_errors=True)
    bad = [r for r in records if r["problems"]]
    summary = {}
    for r in records:
        s = summary.setdefault("%s/%s" % (r["fs"], r["writer"]),
                               {"cuts": 0, "old": 0, "new": 0, "empty": 0, "repaired": 0,
                                "bad": 0})
        s["cuts"] += 1
        s["bad"] += bool(r["problems"])
        s["repaired"] += r["fsck"] == 1
        for k, tag in (("old", "old"), ("new", "new"), ("empty", "new-file-empty")):
            s[k] += tag in r.get("files", "").split("/")
    print("powercut: %-22s %5s %5s %5s %6s %6s %5s" % ("writer", "cuts", "old", "new", "empty",
                                                      "fsck", "bad"))
    for k, s in summary.items():
        print("powercut: %-22s %5d %5d %5d %6d %6d %5d" % (k, s["cuts"], s["old"], s["new"],
                                                        s["empty"], s["repaired"], s["bad"]))
    print("powercut: %d cuts, %d left the board damaged, %.0f s" % (
        len(records), len(bad), time.monotonic() - t0))
    if a.report:
        with open(a.report, "w") as f:
            json.dump({"summary": summary, "cuts": records}, f, indent=1)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
