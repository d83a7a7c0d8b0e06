#!/usr/bin/python3
"""Figures for many, slow and hostile clients against the real manager (a benchmark, not a test).

1. Idle resident size of a fresh manager.
2. A 32 MiB POST /api/upload: time and peak resident size over idle, against lighttpd receiving
   the same body with a WebDAV PUT followed by an fsync of the file and of its directory (lighttpd
   does not flush an upload itself; the manager answers only after both flushes). Goals: at most
   1.3x lighttpd; at most 4 MiB over idle.
3. Load: 10,000 mixed requests from 8 clients at once: failures, rate, resident size and open
   descriptors before and after.
4. 32 clients connecting at once, 20 times each: resets and connects that took a SYN retry.
5. 16 slow, idle and trickling clients beside one that must be answered: its worst wait, and how
   long the silent connections live.

Run after a build: tests/bench/bench_clients.py [build dir]   (default build/dev; a release build
gives the figures that count). BENCH_ONLY=upload,load,crowd,slow picks some of the parts. Needs lighttpd and lighttpd-mod-webdav (scripts/deps.sh).
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", ".."))
if len(sys.argv) > 1:
    os.environ["SVK_BUILD_DIR"] = os.path.abspath(sys.argv[1])
os.environ.setdefault("SVK_BUILD_DIR", os.path.join(SRC, "build", "dev"))
os.environ.setdefault("SVKMGR_BIN", os.path.join(os.environ["SVK_BUILD_DIR"], "svkmgr"))
sys.path.insert(0, os.path.join(SRC, "tests", "system"))
from harness import Manager, Response, admin, free_port, proc_kib as kib  # noqa: E402

MIB = 1024 * 1024
BODY = 32 * MIB
RUNS = 5


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def exchange(port, data, timeout=60):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
        return Response(b"".join(chunks))
    finally:
        s.close()


class Lighttpd:
    def __init__(self, root):
        self.root = os.path.join(root, "lighttpd")
        self.docs = os.path.join(self.root, "dav")
        self.up = os.path.join(self.root, "upload")
        for d in (self.docs, self.up):
            os.makedirs(d, exist_ok=True)
        self.port = free_port()
        conf = os.path.join(self.root, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\nserver.port = %d\nserver.bind = "127.0.0.1"\n'
                    'server.modules = ("mod_webdav")\nwebdav.activate = "enable"\n'
                    'webdav.is-readonly = "disable"\nserver.upload-dirs = ("%s")\n'
                    'server.errorlog = "%s"\nserver.max-request-size = 65536\n'
                    % (self.docs, self.port, self.up, os.path.join(self.root, "error.log")))
        self.proc = subprocess.Popen(["lighttpd", "-D", "-f", conf, "-m", "/usr/lib/lighttpd"])
        end = time.time() + 10
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("lighttpd did not come up")

    def put(self, name, body):
        r = exchange(self.port, b"PUT /%s HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
                     % (name.encode(), len(body)) + body)
        assert r.status in (200, 201, 204), r
        path = os.path.join(self.docs, name)
        fd = os.open(path, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        fd = os.open(self.docs, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(fd)
        os.close(fd)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def upload_figures(mgr, b, pid):
    body = os.urandom(BODY)
    head = ("POST /api/upload?name=big HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n"
            "Cookie: svk_session=%s\r\nX-SVK-CSRF: %s\r\n\r\n" % (BODY, b.cookie, b.csrf)).encode()
    if not shutil.which("lighttpd"):
        print("upload: lighttpd is not installed (scripts/deps.sh installs it); no anchor")
    lt = Lighttpd(mgr.root) if shutil.which("lighttpd") else None
    ups, lts, over = [], [], []
    try:
        for _ in range(RUNS):
            idle = kib(pid, "VmRSS")
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
            t = time.perf_counter()
            r = exchange(mgr.port, head + body)
            ups.append(time.perf_counter() - t)
            assert r.status == 200, r
            over.append(kib(pid, "VmHWM") - idle)
            if lt:
                t = time.perf_counter()
                lt.put("big.bin", body)
                lts.append(time.perf_counter() - t)
    finally:
        if lt:
            lt.stop()
    t_up = statistics.median(ups)
    print("upload: 32 MiB POST /api/upload median %.1f ms (of %d)" % (t_up * 1e3, RUNS))
    if lts:
        t_lt = statistics.median(lts)
        print("upload: lighttpd WebDAV PUT + fsync median %.1f ms; ratio %.2f (goal <= 1.3)"
              % (t_lt * 1e3, t_up / t_lt))
    print("upload: peak resident size over idle %.2f MiB at most (goal <= 4 MiB)" % (max(over) / 1024.0))


def load_figures(mgr, b, pid):
    anon = exchange(mgr.port, b"GET / HTTP/1.0\r\n\r\n")
    assert anon.status == 200
    auth = "Cookie: svk_session=%s\r\n" % b.cookie
    post = auth + "X-SVK-CSRF: %s\r\nContent-Length: 0\r\n" % b.csrf
    mix = [
        ("GET /api/status", auth, 200),
        ("GET /api/list", auth, 200),
        ("GET /api/log?name=nobody", auth, 200),
        ("GET /", auth, 200),
        ("POST /api/start?name=nobody", post, 400),
        ("GET /api/nothing", auth, 404),
        ("GET /api/status", "", 401),
        ("POST /api/upload?name=x", "Content-Length: 70000\r\n", 401),
    ]
    reqs = [("%s HTTP/1.0\r\nHost: 127.0.0.1\r\n%s\r\n" % (line, hdr)).encode() for line, hdr, _ in mix]
    reqs[-1] += b"\0" * 70000
    before = (kib(pid, "VmRSS"), fds(pid))
    failures = []
    total, clients = 10000, 8
    samples = []

    def client(k):
        for i in range(k, total, clients):
            j = i % len(mix)
            try:
                r = exchange(mgr.port, reqs[j], timeout=30)
                if r.status != mix[j][2]:
                    failures.append((mix[j][0], r.status))
            except OSError as e:
                failures.append((mix[j][0], repr(e)))
            if i % 500 == 0:
                samples.append((kib(pid, "VmRSS"), fds(pid)))

    t = time.perf_counter()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    took = time.perf_counter() - t
    after = (kib(pid, "VmRSS"), fds(pid))
    print("load: %d mixed requests from %d clients in %.1f s (%.0f req/s), %d failures%s"
          % (total, clients, took, total / took, len(failures), (": %s" % failures[:5]) if failures else ""))
    print("load: resident %d KiB before, %d KiB after, %d KiB at most during; descriptors %d before, "
          "%d after, %d at most during"
          % (before[0], after[0], max(s[0] for s in samples), before[1], after[1], max(s[1] for s in samples)))


def crowd_figures(mgr, b):
    req = ("GET /api/status HTTP/1.0\r\nHost: 127.0.0.1\r\nCookie: svk_session=%s\r\n\r\n"
           % b.cookie).encode()
    connects, resets, slow = [], [], []
    start = threading.Barrier(32)

    def client():
        start.wait()
        for _ in range(20):
            t = time.perf_counter()
            try:
                s = socket.create_connection(("127.0.0.1", mgr.port), timeout=30)
            except OSError as e:
                resets.append(repr(e))
                continue
            c = time.perf_counter() - t
            connects.append(c)
            if c > 0.5:
                slow.append(c)
            try:
                s.sendall(req)
                while s.recv(65536):
                    pass
            except OSError as e:
                resets.append(repr(e))
            finally:
                s.close()

    threads = [threading.Thread(target=client) for _ in range(32)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    connects.sort()
    print("crowd: 32 clients x 20 requests: %d resets or errors, %d connects over 0.5 s (SYN retries); "
          "connect p50 %.2f ms, p99 %.2f ms, max %.2f ms"
          % (len(resets), len(slow), connects[len(connects) // 2] * 1e3,
             connects[int(len(connects) * 0.99)] * 1e3, connects[-1] * 1e3))


def slow_client_figures(mgr, b):
    auth = "Cookie: svk_session=%s\r\nX-SVK-CSRF: %s\r\n" % (b.cookie, b.csrf)
    head = "POST /api/upload?name=slow HTTP/1.0\r\nContent-Length: 1048576\r\n"
    openings = ([b""] * 4 + [b"GET /api/status HTTP/1.0\r\nX-Slow: "] * 4 +
                [(head + "\r\n").encode()] * 4 + [(head + auth + "\r\n").encode()] * 4)
    stop = threading.Event()
    lived = []

    def hostile(opening):
        t0 = time.monotonic()
        try:
            s = socket.create_connection(("127.0.0.1", mgr.port), timeout=5)
            s.sendall(opening)
            s.setblocking(False)
            while not stop.wait(0.5):
                if opening:
                    s.send(b"x")
                try:
                    if s.recv(65536) == b"":
                        break
                except BlockingIOError:
                    pass
        except OSError:
            pass
        lived.append((opening[:4], time.monotonic() - t0))

    threads = [threading.Thread(target=hostile, args=(o,), daemon=True) for o in openings]
    for th in threads:
        th.start()
    time.sleep(0.3)
    waits = []
    end = time.monotonic() + 12
    while time.monotonic() < end:
        t = time.perf_counter()
        try:
            r = b.get("/api/status", timeout=40)
            assert r.status == 200, r
        except OSError:
            pass
        waits.append(time.perf_counter() - t)
        time.sleep(0.2)
    stop.set()
    for th in threads:
        th.join(5)
    waits.sort()
    print("slow clients: 16 at once (4 silent, 4 endless headers, 4 trickled bodies without a "
          "session, 4 trickled uploads with one): %d answers to another client, median %.1f ms, "
          "worst %.1f ms (goal < 1 s)" % (len(waits), statistics.median(waits) * 1e3, waits[-1] * 1e3))
    silent = [t for o, t in lived if o in (b"", b"GET ")]
    print("slow clients: silent connections and endless headers closed after %.1f-%.1f s"
          % (min(silent), max(silent)) if len(silent) == 8 else
          "slow clients: only %d of 8 silent or endless-header connections were closed" % len(silent))


def main():
    mgr = Manager()
    try:
        mgr.start()
        pid = mgr.proc.pid   # unshare and sh exec into the manager
        assert os.readlink("/proc/%d/exe" % pid) == os.path.realpath(os.environ["SVKMGR_BIN"])
        time.sleep(0.5)
        print("idle: fresh manager resident size %d KiB" % kib(pid, "VmRSS"))
        b = admin(mgr)
        b.get("/api/status")
        print("idle: after sign-in %d KiB" % kib(pid, "VmRSS"))
        only = os.environ.get("BENCH_ONLY", "upload,load,crowd,slow").split(",")
        for name, fn in (("upload", upload_figures), ("load", load_figures)):
            if name in only:
                fn(mgr, b, pid)
        if "crowd" in only:
            crowd_figures(mgr, b)
        if "slow" in only:
            slow_client_figures(mgr, b)
        print("idle: at the end %d KiB" % kib(pid, "VmRSS"))
    finally:
        mgr.cleanup()


if __name__ == "__main__":
    main()
