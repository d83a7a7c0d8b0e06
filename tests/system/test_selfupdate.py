"""Manager self-update and rollback through /api/selfupdate, with the boot hook pin: installs,
identical re-installs, rollbacks, refusals, pin-line failures, and a real armhf program."""
import hashlib
import os
import re
import shutil
import stat
import subprocess

import pytest

from harness import SOURCE_DIR, Manager, admin

HOOK_SRC = os.path.join(SOURCE_DIR, "packaging", "run.sh")
PIN_RE = re.compile(rb"    want=([0-9a-f]{64})")
BACK_RE = re.compile(rb"    back=([0-9a-f]{64})")
OK = {"ok": True, "reboot_required": True}
BUSYBOX = shutil.which("busybox")


def sha(b):
    return hashlib.sha256(b).hexdigest()


def elf(tag, size=4096, cls=1, data=1, machine=0x28):
    """A 32-bit little-endian ARM ELF header followed by bytes that tell the programs apart."""
    head = bytearray(52)
    head[0:4] = b"\x7fELF"
    head[4], head[5], head[6] = cls, data, 1
    head[18], head[19] = machine & 0xFF, machine >> 8
    body = (tag.encode() * (size // max(len(tag), 1) + 1))
    return (bytes(head) + body)[:max(size, 53)]


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def write(path, data, mode=0o755):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


class Card:
    """A manager whose boot hook script lives in a folder of its own (so that faults can aim at
    the hook's folder and the manager folder apart) and holds the reference hook's text."""

    def __init__(self, env=None, pin="e" * 64, hook=None, back=None):
        self.m = Manager(env=env)
        self.hookdir = os.path.join(self.m.root, "hook")
        os.makedirs(self.hookdir)
        self.m.runsh = os.path.join(self.hookdir, "run.sh")
        self.prog = os.path.join(self.m.mgr, "svkmgr")
        self.prev = os.path.join(self.m.mgr, "svkmgr.prev")
        self.new = os.path.join(self.m.mgr, "svkmgr.new")
        self.set_hook(hook if hook is not None else hook_text(pin, back))
        self.b = None

    def set_hook(self, text, mode=0o755):
        write(self.m.runsh, text, mode)

    def start(self, args=None):
        self.m.start(args=args)
        self.b = admin(self.m)
        return self

    def install(self, body, sha_param=None, op=None, csrf=True):
        q = []
        if sha_param is not False:
            q.append("sha256=" + (sha_param if sha_param is not None else sha(body)))
        if op is not None:
            q.append("op=" + op)
        path = "/api/selfupdate" + ("?" + "&".join(q) if q else "")
        return self.b.post(path, body)

    def rollback(self):
        return self.b.post("/api/selfupdate?op=rollback", b"")

    def pin(self):
        m = PIN_RE.search(read(self.m.runsh) or b"")
        return m.group(1).decode() if m else None

    def back(self):
        m = BACK_RE.search(read(self.m.runsh) or b"")
        return m.group(1).decode() if m else None

    def files(self):
        return {"prog": read(self.prog), "prev": read(self.prev), "new": read(self.new),
                "pin": self.pin()}

    def leftovers(self):
        """Temporary files of ours left in the manager or hook folder."""
        out = []
        for d in (self.m.mgr, self.hookdir):
            if not os.path.isdir(d):
                continue
            out += [n for n in os.listdir(d) if ".tmp-dur." in n or ".svk-new." in n]
        return out

    def log(self):
        return [l for l in self.m.manager_log() if l.startswith("selfupdate")]

    def hook_accepts(self):
        """The reference hook, run by busybox, accepts the program file in place."""
        return self.hook_pick() == self.prog

    def hook_pick(self):
        """The program file the reference hook, run by busybox, would start, or None."""
        env = {"PATH": os.path.dirname(BUSYBOX), "SVK_MGR_DIR": self.m.mgr,
               "SVK_BOOT_LOG": os.path.join(self.m.root, "boot.log")}
        bb = os.path.join(self.m.root, "bb")
        if not os.path.isdir(bb):
            os.makedirs(bb)
            os.symlink(BUSYBOX, os.path.join(bb, "sha256sum"))
        env["PATH"] = bb
        r = subprocess.run([BUSYBOX, "sh", self.m.runsh, "--check"], env=env, capture_output=True,
                           text=True, timeout=20)
        m = re.fullmatch(r"svkmgr boot: ok: (.*) matches the pin\n", r.stderr)
        return m.group(1) if r.returncode == 0 and m else None

    def cleanup(self):
        self.m.cleanup()


def hook_text(pin, back=None):
    src = PIN_RE.sub(b"    want=" + pin.encode(), read(HOOK_SRC), count=1)
    if back is not None:
        src = BACK_RE.sub(b"    back=" + back.encode(), src, count=1)
    return src


@pytest.fixture
def card():
    c = Card()
    c.start()
    yield c
    c.cleanup()


def test_install_reinstall_and_two_rollbacks_keep_pin_and_program_matching(card):
    a, b = elf("first program", 200000), elf("second program", 150001)

    r = card.install(a)
    assert (r.status, r.json()) == (200, OK)
    assert card.files() == {"prog": a, "prev": None, "new": None, "pin": sha(a)}
    assert card.log() == ["selfupdate install pin=%s bytes=%d" % (sha(a), len(a))]
    assert stat.S_IMODE(os.stat(card.prog).st_mode) == 0o700
    # The boot runs the hook: it keeps the permission bits it had, not the staging file's.
    assert stat.S_IMODE(os.stat(card.m.runsh).st_mode) == 0o755

    # The same program again: confirmed in place (no new file), pin written again.
    ino = os.stat(card.prog).st_ino
    hook_ino = os.stat(card.m.runsh).st_ino
    r = card.install(a)
    assert (r.status, r.json()) == (200, OK)
    assert os.stat(card.prog).st_ino == ino
    assert os.stat(card.m.runsh).st_ino != hook_ino
    assert card.files() == {"prog": a, "prev": None, "new": None, "pin": sha(a)}
    assert card.log()[1:] == ["selfupdate: identical binary and pin confirmed",
                              "selfupdate install pin=%s bytes=%d" % (sha(a), len(a))]

    r = card.install(b)
    assert (r.status, r.json()) == (200, OK)
    assert card.files() == {"prog": b, "prev": a, "new": None, "pin": sha(b)}

    r = card.rollback()
    assert (r.status, r.json()) == (200, OK)
    assert card.files() == {"prog": a, "prev": b, "new": None, "pin": sha(a)}
    assert card.back() == sha(b)
    assert card.log()[-1] == "selfupdate rollback pin=%s" % sha(a)

    r = card.rollback()
    assert (r.status, r.json()) == (200, OK)
    assert card.files() == {"prog": b, "prev": a, "new": None, "pin": sha(b)}
    assert card.log()[-1] == "selfupdate rollback pin=%s" % sha(b)
    assert card.leftovers() == []
    # Everything else in the hook is as shipped; the second pin names the program to go back to.
    assert read(card.m.runsh) == hook_text(sha(b), sha(a))
    if BUSYBOX:
        assert card.hook_accepts()


def test_refusals_change_nothing(card):
    old = elf("old program")
    write(card.prog, old, 0o700)
    write(card.prev, b"not an ELF file at all, just text" * 3, 0o700)
    card.set_hook(hook_text(sha(old)))
    good = elf("new program")
    short = elf("x", 52)[:52]
    cases = [
        ("empty body", b"", sha(b""), None, "empty body"),
        # The ELF check comes before the hash check.
        ("not ELF, right hash", b"#!/bin/sh\n" * 10, None, None, "body is not an ARM ELF32 binary"),
        ("52-byte header", short, None, None, "body is not an ARM ELF32 binary"),
        ("64-bit class", elf("a", cls=2), None, None, "body is not an ARM ELF32 binary"),
        ("big-endian", elf("a", data=2), None, None, "body is not an ARM ELF32 binary"),
        ("x86 machine", elf("a", machine=3), None, None, "body is not an ARM ELF32 binary"),
        ("upper-case sha", good, sha(good).upper(), None, "sha256 mismatch (body vs query)"),
        ("no sha", good, False, None, "sha256 mismatch (body vs query)"),
        ("other sha", good, sha(old), None, "sha256 mismatch (body vs query)"),
        ("sha with more", good, sha(good) + "0", None, "sha256 mismatch (body vs query)"),
        ("rollback to a non-ELF backup", b"", False, "rollback", "svkmgr.prev is not an ARM ELF"),
    ]
    before = card.files()
    for what, body, sha_param, op, text in cases:
        r = card.install(body, sha_param, op)
        assert (r.status, r.json()) == (400, {"error": text}), what
        assert card.files() == before, what
    os.unlink(card.prev)
    r = card.rollback()
    assert (r.status, r.json()) == (400, {"error": "svkmgr.prev missing"})
    # A backup above the whole-file limit cannot be read back.
    write(card.prev, elf("huge", 8 * 1024 * 1024 + 1), 0o700)
    r = card.rollback()
    assert (r.status, r.json()) == (400, {"error": "svkmgr.prev missing"})
    os.unlink(card.prev)
    assert card.files() == dict(before, prev=None)
    assert card.log() == [] and card.leftovers() == []


def test_op_other_than_rollback_installs_and_53_bytes_pass(card):
    for op, body in (("Rollback", elf("A", 53)), ("rollback2", elf("B", 53)), ("", elf("C", 60))):
        assert len(body) >= 53
        r = card.install(body, op=op)
        assert (r.status, r.json()) == (200, OK), op
        assert card.files()["prog"] == body and card.pin() == sha(body)


def test_current_program_above_the_read_limit_cannot_be_replaced(card):
    big = elf("big", 8 * 1024 * 1024 + 1)
    write(card.prog, big, 0o700)
    before = card.files()
    r = card.install(elf("new"))
    assert (r.status, r.json()) == (400, {"error": "cannot read current manager for backup"})
    assert card.files() == before and card.leftovers() == []


def test_requires_login_and_csrf(card):
    body = elf("sneaky")
    r = card.m.post("/api/selfupdate?sha256=" + sha(body), body)
    assert r.status == 401
    r = card.b.post("/api/selfupdate?sha256=" + sha(body), body, csrf="0" * 32)
    assert (r.status, r.json()) == (403, {"error": "bad csrf; reload the page"})
    assert card.files()["prog"] is None


CR_HOOK = hook_text("a" * 64).replace(b"a" * 64 + b"\n", b"a" * 64 + b"\r\n")
UPPER_HOOK = hook_text("A" * 64)
NO_PIN_HOOK = b"#!/bin/sh\nexit 0\n"
SYNTAX_HOOK = b"#!/bin/sh\n    want=" + b"a" * 64 + b"\nif then fi (\n"
LAST_LINE_HOOK = b"#!/bin/sh\n# pin last, no newline\n    want=" + b"a" * 64


@pytest.mark.parametrize("hook,text", [
    (None, "cannot read run.sh"),
    (CR_HOOK, "hook pin line has unexpected length"),
    (UPPER_HOOK, "hook pin is not a sha256 hex"),
    (NO_PIN_HOOK, "hook pin line missing from run.sh"),
    (SYNTAX_HOOK, "new run.sh fails sh -n (syntax)"),
], ids=["no-hook", "carriage-return", "upper-case", "no-pin-line", "syntax"])
def test_pin_failures(card, hook, text):
    if hook is None:
        os.unlink(card.m.runsh)
    else:
        card.set_hook(hook)
    new = elf("new program")
    # A first install has no previous program to go back to: the pin's own text, new program kept.
    r = card.install(new)
    assert (r.status, r.json()) == (400, {"error": text})
    assert (read(card.prog), read(card.prev), read(card.new)) == (new, None, None)
    assert read(card.m.runsh) == hook
    # With a previous program, that one is put back.
    newer = elf("newer program")
    r = card.install(newer)
    assert (r.status, r.json()) == (400, {"error": "pin update failed (previous binary restored, old pin kept)"})
    assert (read(card.prog), read(card.prev), read(card.new)) == (new, new, None)
    assert read(card.m.runsh) == hook
    assert card.log() == [] and card.leftovers() == []


def test_pin_as_last_line_without_newline(card):
    card.set_hook(LAST_LINE_HOOK, 0o750)
    new = elf("new program")
    r = card.install(new)
    assert (r.status, r.json()) == (200, OK)
    assert read(card.m.runsh) == LAST_LINE_HOOK.replace(b"a" * 64, sha(new).encode())
    assert stat.S_IMODE(os.stat(card.m.runsh).st_mode) == 0o750


def test_unrunnable_bin_sh_fails_the_check():
    """/bin/sh replaced (in the manager's own mount namespace) by a file that cannot run."""
    c = Card()
    try:
        nosh = os.path.join(c.m.root, "nosh")
        write(nosh, b"", 0o644)
        wrap = ["sh", "-c", 'mount --bind "$0" /bin/sh && exec "$@"', nosh] + c.m.args()
        c.start(args=wrap)
        old = elf("old")
        write(c.prog, old, 0o700)
        c.set_hook(hook_text(sha(old)))
        new = elf("new")
        r = c.install(new)
        assert (r.status, r.json()) == (400, {"error": "pin update failed (previous binary restored, old pin kept)"})
        # The pins move before anything else, so nothing else had changed.
        assert c.files() == {"prog": old, "prev": None, "new": None, "pin": sha(old)}
        os.unlink(c.prog)
        r = c.install(new)
        assert (r.status, r.json()) == (400, {"error": "new run.sh fails sh -n (syntax)"})
        assert c.leftovers() == []
    finally:
        c.cleanup()


def armhf_program():
    out = os.path.join(SOURCE_DIR, "build", "armhf", "svkmgr")
    if os.path.exists(out):
        return out
    if not shutil.which("arm-linux-gnueabihf-g++"):
        pytest.skip("the armhf cross compiler (g++-arm-linux-gnueabihf) is not installed")
    for cmd in (["cmake", "--preset", "armhf"], ["cmake", "--build", "--preset", "armhf"]):
        subprocess.run(cmd, cwd=SOURCE_DIR, check=True, capture_output=True, timeout=600)
    return out


@pytest.mark.skipif(BUSYBOX is None, reason="busybox is not installed (apt-get install busybox)")
def test_real_armhf_build_is_accepted_and_then_booted_by_the_hook(card):
    prog = read(armhf_program())
    assert card.install(prog).status == 200
    assert card.files() == {"prog": prog, "prev": None, "new": None, "pin": sha(prog)}
    assert card.hook_accepts()
    # A program changed by hand on the card is refused at boot.
    write(card.prog, prog + b"\0", 0o700)
    assert not card.hook_accepts()
