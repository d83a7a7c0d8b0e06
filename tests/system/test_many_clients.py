"""Many, slow and hostile clients against the real manager: none of them holds the others up,
each connection ends at its deadline, a refused body never enters memory, uploads take little
memory whatever came before, and a cut upload leaves nothing behind."""
import os
import socket
import threading
import time

import pytest

from harness import Manager, admin, proc_kib, read_to_end
from test_selfupdate import Card, elf, sha

MIB = 1024 * 1024
# Far above the one second a waiting client may lose, far below the half minute that one stalled
# connection used to cost everybody else.
PROMPT = 3.0


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def sanitized(pid):
    """The sanitizer's shadow memory and quarantine make resident sizes meaningless."""
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


def memory_checked(mgr):
    if sanitized(mgr.proc.pid):
        pytest.skip("resident sizes are not comparable under the address sanitizer")
    return mgr.proc.pid


class Trickler(threading.Thread):
    """Sends its opening bytes, then one byte every `gap` seconds until it is stopped or the
    manager closes the connection (noted in `closed_after`)."""

    def __init__(self, port, opening=b"", gap=0.5, byte=b"x"):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.opening, self.gap, self.byte = opening, gap, byte
        self.t0 = time.monotonic()
        self.closed_after = None
        self.answer = b""
        self.stop = threading.Event()

    def run(self):
        try:
            if self.opening:
                self.sock.sendall(self.opening)
            while not self.stop.wait(self.gap):
                if self.byte:
                    self.sock.sendall(self.byte)
                # The manager may answer (a refusal) or close: either ends this client's turn.
                self.sock.setblocking(False)
                try:
                    got = self.sock.recv(65536)
                    if not got:
                        break
                    self.answer += got
                except BlockingIOError:
                    pass
                finally:
                    self.sock.setblocking(True)
        except OSError:
            pass
        self.closed_after = time.monotonic() - self.t0

    def finish(self):
        self.stop.set()
        self.join(5)
        self.sock.close()


def timed_status(b, timeout=PROMPT * 4):
    t = time.monotonic()
    r = b.get("/api/status", timeout=timeout)
    return r, time.monotonic() - t


def test_slow_idle_and_trickling_clients_do_not_hold_up_another(mgr):
    b = admin(mgr)
    auth = "Cookie: svk_session=%s\r\nX-SVK-CSRF: %s\r\n" % (b.cookie, b.csrf)
    upload_head = "POST /api/upload?name=slow HTTP/1.0\r\nContent-Length: 1048576\r\n"
    clients = (
        # connected, silent
        [Trickler(mgr.port, byte=b"") for _ in range(4)] +
        # a header that never ends
        [Trickler(mgr.port, b"GET /api/status HTTP/1.0\r\nX-Slow: ") for _ in range(4)] +
        # a body trickling into an upload that has no session
        [Trickler(mgr.port, (upload_head + "\r\n").encode()) for _ in range(4)] +
        # a body trickling into an upload that passed every gate
        [Trickler(mgr.port, (upload_head + auth + "\r\n").encode()) for _ in range(4)])
    for c in clients:
        c.start()
    try:
        worst = 0.0
        for _ in range(8):
            r, took = timed_status(b)
            assert r.status == 200, r
            worst = max(worst, took)
            time.sleep(0.5)
        assert worst < PROMPT, "a waiting client took %.2f s" % worst
        # The unauthenticated uploads were refused from their header, at once.
        for c in clients[8:12]:
            assert c.answer.startswith(b"HTTP/1.0 401 "), c.answer[:100]
        # Every connection has a deadline: the silent and the never-ending headers are closed
        # within seconds, without an answer, while the manager keeps answering others.
        for c in clients[:8]:
            c.join(30)
            assert c.closed_after is not None and c.closed_after < 20, c.closed_after
            assert c.answer == b""
        r, took = timed_status(b)
        assert r.status == 200 and took < PROMPT, (r, took)
    finally:
        for c in clients:
            c.finish()
    # The trickled uploads never completed: nothing of them may stay on the card.
    assert not os.path.exists(os.path.join(mgr.apps, "slow", "app"))


@pytest.mark.parametrize("who", ["no session", "wrong csrf", "no csrf"])
def test_refused_upload_body_never_enters_memory(mgr, who):
    pid = memory_checked(mgr)
    b = admin(mgr)
    extra = {"no session": "",
             "wrong csrf": "Cookie: svk_session=%s\r\nX-SVK-CSRF: %s\r\n" % (b.cookie, "0" * 64),
             "no csrf": "Cookie: svk_session=%s\r\n" % b.cookie}[who]
    expect = b"HTTP/1.0 401 " if who == "no session" else b"HTTP/1.0 403 "
    b.get("/api/status")
    reset_peak(pid)
    before = proc_kib(pid, "VmHWM")
    size = 32 * MIB
    s = socket.create_connection(("127.0.0.1", mgr.port), timeout=30)
    try:
        s.sendall(("POST /api/upload?name=big HTTP/1.0\r\nContent-Length: %d\r\n%s\r\n"
                   % (size, extra)).encode())
        try:
            s.sendall(b"\x7fELF" + b"\0" * (size - 4))
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = read_to_end(s)
    finally:
        s.close()
    assert got.startswith(expect), got[:200]
    grew = proc_kib(pid, "VmHWM") - before
    assert grew < 1024, "refused body raised the peak by %d KiB" % grew
    assert not os.path.exists(os.path.join(mgr.apps, "big"))


def test_resident_size_stays_small_across_uploads():
    c = Card()
    c.start()
    try:
        m = c.m
        pid = memory_checked(m)
        b = c.b
        b.get("/api/status")
        b.get("/api/list")
        fresh = proc_kib(pid, "VmRSS")
        # Below the 8 MiB that a program kept for the backup may have.
        prog, prog2 = elf("update", size=7 * MIB), elf("other", size=7 * MIB)
        steps = [
            ("upload 16 MiB", lambda: b.post("/api/upload?name=one", os.urandom(16 * MIB))),
            ("upload 16 MiB again", lambda: b.post("/api/upload?name=one", os.urandom(16 * MIB))),
            ("upload 32 MiB", lambda: b.post("/api/upload?name=two", os.urandom(32 * MIB))),
            ("asset 32 MiB", lambda: b.post("/api/file?name=two&path=media/big.bin", os.urandom(32 * MIB))),
            ("self-update 7 MiB", lambda: c.install(prog)),
            ("self-update with a backup", lambda: c.install(prog2)),
            ("self-update, same program", lambda: c.install(prog2)),
            ("rollback", lambda: c.rollback()),
            ("upload 8 MiB", lambda: b.post("/api/upload?name=one", os.urandom(8 * MIB))),
        ]
        for what, run in steps:
            idle = proc_kib(pid, "VmRSS")
            reset_peak(pid)
            r = run()
            assert r.status == 200, (what, r)
            peak = proc_kib(pid, "VmHWM")
            assert peak - idle <= 4 * 1024, "%s: peak %d KiB over %d KiB idle" % (what, peak - idle, idle)
        assert os.path.getsize(os.path.join(m.apps, "two", "media", "big.bin")) == 32 * MIB
        assert c.files()["prog"] == prog and c.pin() == sha(prog)
        b.get("/api/status")
        after = proc_kib(pid, "VmRSS")
        assert after - fresh <= 512, "idle %d KiB after the uploads, %d KiB fresh" % (after, fresh)
    finally:
        c.cleanup()


def leftovers(root):
    out = []
    for dirpath, _, files in os.walk(root):
        if os.path.relpath(dirpath, root).split(os.sep)[0] == "tmp":
            continue
        out += [os.path.join(dirpath, n) for n in files if ".tmp-dur." in n or ".svk-new." in n]
    return out


@pytest.mark.parametrize("path,target", [
    ("/api/upload?name=keep", "apps/keep/app"),
    ("/api/file?name=keep&path=a/asset.bin", "apps/keep/a/asset.bin"),
    ("/api/selfupdate?sha256=" + "0" * 64, "manager/svkmgr"),
])
@pytest.mark.parametrize("how", ["close", "reset"])
def test_upload_cut_off_midway_leaves_no_temporary_file(mgr, path, target, how):
    b = admin(mgr)
    old = elf("old", 5000)
    assert b.post("/api/upload?name=keep", old).status == 200
    assert b.post("/api/file?name=keep&path=a/asset.bin", old).status == 200
    full = os.path.join(mgr.root, target)
    if not os.path.exists(full):
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(old)
    size = 8 * MIB
    s = socket.create_connection(("127.0.0.1", mgr.port), timeout=30)
    s.sendall(("POST %s HTTP/1.0\r\nContent-Length: %d\r\nCookie: svk_session=%s\r\n"
               "X-SVK-CSRF: %s\r\n\r\n" % (path, size, b.cookie, b.csrf)).encode())
    s.sendall(elf("new", size // 2))
    # The body goes to a temporary file as it arrives: one is there before the connection breaks.
    end = time.monotonic() + 10
    while not leftovers(mgr.root) and time.monotonic() < end:
        time.sleep(0.05)
    assert leftovers(mgr.root), "no temporary file while the body arrived"
    if how == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
    s.close()
    end = time.monotonic() + 10
    while leftovers(mgr.root) and time.monotonic() < end:
        b.get("/api/status")
        time.sleep(0.1)
    assert leftovers(mgr.root) == []
    with open(full, "rb") as f:
        assert f.read() == old
    assert b.get("/api/status").status == 200
    assert not [l for l in mgr.manager_log() if l.startswith(("upload name=keep bytes=%d" % size,
                                                               "selfupdate install"))]


def test_sign_out_while_the_body_arrives_refuses_the_write(mgr):
    b = admin(mgr)
    old = elf("old", 5000)
    assert b.post("/api/upload?name=keep", old).status == 200
    size = 4 * MIB
    s = socket.create_connection(("127.0.0.1", mgr.port), timeout=30)
    try:
        s.sendall(("POST /api/upload?name=keep HTTP/1.0\r\nContent-Length: %d\r\n"
                   "Cookie: svk_session=%s\r\nX-SVK-CSRF: %s\r\n\r\n" % (size, b.cookie, b.csrf)).encode())
        s.sendall(elf("new", size // 2))
        end = time.monotonic() + 10
        while not leftovers(mgr.root) and time.monotonic() < end:
            time.sleep(0.05)
        assert b.post("/api/logout").status == 200
        s.sendall(b"n" * (size - size // 2))
        got = read_to_end(s)
    finally:
        s.close()
    assert got.startswith(b"HTTP/1.0 401 "), got[:200]
    assert leftovers(mgr.root) == []
    with open(os.path.join(mgr.apps, "keep", "app"), "rb") as f:
        assert f.read() == old

