"""Runs the real svkmgr binary for system tests and speaks raw HTTP to it.

Every manager runs in a private mount namespace in which /tmp/sarvik is a folder of the test's
own (tests/private_tmp.py), so the fixed run-time directory of each manager is private (tests run
in parallel and never touch the machine's own) and stays readable from the test as
<root>/tmp/sarvik.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.environ.get("SVKMGR_BIN", "")
SOURCE_DIR = os.environ.get("SVK_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("SVK_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "dev"))
if not BIN:
    BIN = os.path.join(BUILD_DIR, "svkmgr")
PRIVATE_TMP = os.path.join(SOURCE_DIR, "tests", "private_tmp.py")


def wait_for(cond, timeout=5.0, step=0.02):
    """Polls cond until it gives a true value, which is returned; at the end of the time, its
    last value (false)."""
    end = time.time() + timeout
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return cond()


def preload_env():
    """A manager built with the address sanitizer starts with a preloaded library only when
    the sanitizer does not insist on coming first."""
    opts = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": (opts + ":" if opts else "") + "verify_asan_link_order=0"}


# The LD_PRELOAD fault injector (tests/fault), built with the tests.
FAULT_LIB = os.environ.get("SVK_FAULT_LIB", "")


def fault_env(rules, arm=None, log=None):
    """The environment that preloads the fault injector with these rules. With arm, the rules
    count and fire only while that file exists; with log, the injector records there what it
    did."""
    env = {"LD_PRELOAD": FAULT_LIB, "SVK_FAULT_RULES": rules}
    if arm:
        env["SVK_FAULT_ARM"] = arm
    if log:
        env["SVK_FAULT_LOG"] = log
    env.update(preload_env())
    return env


def read_to_end(s):
    """Everything the peer sends until it closes the connection."""
    chunks = []
    while True:
        b = s.recv(65536)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def proc_kib(pid, field):
    """A size field of /proc/PID/status (VmRSS, VmHWM) in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_root():
    """A private folder outside /tmp (the manager's /tmp is replaced by <root>/tmp)."""
    base = os.path.join(BUILD_DIR, "systest")
    os.makedirs(base, exist_ok=True)
    return tempfile.mkdtemp(prefix="t", dir=base)


class Response:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0] if lines else ""
        parts = self.status_line.split(" ", 2)
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        self.header_lines = lines[1:]
        self.headers = {}
        for ln in self.header_lines:
            k, _, v = ln.partition(":")
            self.headers.setdefault(k.strip().lower(), v.strip())

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        import json
        return json.loads(self.body)

    def __repr__(self):
        return "<Response %d %r>" % (self.status, self.body[:200])


class Manager:
    """One svkmgr process. Use as a context manager or call start()/stop()."""

    def __init__(self, root=None, boot_delay=0, port=None, extra_args=(), env=None, goggles=None,
                 start_wait=True):
        self.root = root or make_root()
        self.apps = os.path.join(self.root, "apps")
        self.data = os.path.join(self.root, "data")
        self.mgr = os.path.join(self.root, "manager")
        self.runsh = os.path.join(self.root, "run.sh")
        self.tmp = os.path.join(self.root, "tmp")
        self.rundir = os.path.join(self.tmp, "sarvik")
        for d in (self.apps, self.data, self.mgr, self.rundir):
            os.makedirs(d, exist_ok=True)
        if boot_delay is not None and not os.path.exists(os.path.join(self.data, "boot_delay")):
            with open(os.path.join(self.data, "boot_delay"), "w") as f:
                f.write("%d\n" % boot_delay)
        self.port = port or free_port()
        # A port we picked ourselves may be taken again before the manager binds it (another
        # test's outgoing connection draws from the same range); then a fresh one is picked.
        self._own_port = port is None
        self.extra_args = list(extra_args)
        self.env = dict(env or {})
        self.goggles_state = os.path.join(self.root, "goggles.state")
        if goggles is not None:
            self.set_goggles(goggles)
        self.proc = None
        self.stdout_lines = []
        self.stderr_lines = []
        self._start_wait = start_wait
        self._port_tries = 0

    # --- process -------------------------------------------------------------------
    def args(self):
        return [BIN, "--port", str(self.port), "--bind", "127.0.0.1", "--apps-dir", self.apps,
                "--data-dir", self.data, "--mgr-dir", self.mgr, "--runsh", self.runsh] + self.extra_args

    def set_goggles(self, mode_line):
        """Writes the substitute device's state file (e.g. "mode=av")."""
        with open(self.goggles_state, "w") as f:
            f.write(mode_line if mode_line.endswith("\n") else mode_line + "\n")

    def start(self, args=None, wait=True, timeout=20):
        env = dict(os.environ)
        env.update(self.env)
        sim = os.environ.get("SVK_RI2C_SIM_LIB")
        if sim and os.path.exists(self.goggles_state):
            env["SVK_RI2C_SIM"] = self.goggles_state
            env["LD_PRELOAD"] = (sim + " " + env.get("LD_PRELOAD", "")).strip()
        argv = args if args is not None else self.args()
        self.proc = subprocess.Popen(
            [sys.executable, PRIVATE_TMP, "--bind", self.rundir, "--"] + argv,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.stdout_lines = []
        self.stderr_lines = []
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout_lines), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines), daemon=True),
        ]
        for t in self._readers:
            t.start()
        if wait:
            try:
                self.wait_ready(timeout)
            except RuntimeError:
                for t in self._readers:
                    t.join(2)
                taken = any("Address already in use" in l for l in self.stderr_lines)
                if not (taken and args is None and self._own_port and self._port_tries < 3):
                    raise
                self._port_tries += 1
                self.port = free_port()
                return self.start(args, wait, timeout)
        return self

    @staticmethod
    def _pump(stream, sink):
        for line in iter(stream.readline, b""):
            sink.append(line.decode("utf-8", "replace").rstrip("\n"))
        stream.close()

    def wait_ready(self, timeout=20):
        """Until the banner is printed and the port answers."""
        end = time.time() + timeout
        while time.time() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("svkmgr exited with %s: %s" % (self.proc.returncode, self.stderr_lines))
            if any(l.startswith("svkmgr: apps=") for l in self.stdout_lines):
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    pass
            time.sleep(0.02)
        raise RuntimeError("svkmgr did not come up: %s %s" % (self.stdout_lines, self.stderr_lines))

    def wait_exit(self, timeout=10):
        rc = self.proc.wait(timeout)
        for t in self._readers:
            t.join(2)
        return rc

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(10)
        for t in getattr(self, "_readers", []):
            t.join(2)

    def stop(self):
        self.kill()
        self.kill_apps()

    def kill_apps(self):
        """Kills app processes left running (they live in their own sessions). Only a process
        that still runs the run copy its pid file's app is executed from is killed: tests write
        stale pid files naming 0, 1 or the test itself on purpose."""
        if not os.path.isdir(self.rundir):
            return
        for name in os.listdir(self.rundir):
            if not name.endswith(".pid"):
                continue
            try:
                pid = int(open(os.path.join(self.rundir, name)).read().strip())
                if pid <= 1 or pid == os.getpid():
                    continue
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    arg0 = f.read().split(b"\0")[0]
                if arg0 == ("/tmp/sarvik/%s/app" % name[:-4]).encode():
                    # The app's whole group: children and daemonized processes go with it.
                    os.killpg(pid, signal.SIGKILL)
            except (OSError, ValueError):
                pass

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        if self.proc is None:
            self.start(wait=self._start_wait)
        return self

    def __exit__(self, *exc):
        self.cleanup()

    # --- files ---------------------------------------------------------------------
    def manager_log(self):
        try:
            with open(os.path.join(self.rundir, "manager.log"), encoding="utf-8", errors="replace") as f:
                return [re.sub(r"^\[\d+\] ", "", l.rstrip("\n")) for l in f]
        except OSError:
            return []

    # --- HTTP ----------------------------------------------------------------------
    def raw(self, data, timeout=30, shut=False, source=None):
        """Sends raw bytes; returns everything the manager sent back before closing. source: the
        client's own address, any of 127.0.0.0/8 (all of it is this machine's), so one test can
        be many clients."""
        src = (source, 0) if source else None
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout, source_address=src)
        try:
            try:
                s.sendall(data)
                if shut:
                    s.shutdown(socket.SHUT_WR)
            except (BrokenPipeError, ConnectionResetError):
                pass  # a manager that answers and closes while we still send has answered
            chunks = []
            while True:
                try:
                    b = s.recv(65536)
                except ConnectionResetError:
                    break
                if not b:
                    break
                chunks.append(b)
            return b"".join(chunks)
        finally:
            s.close()

    def request(self, method, path, body=None, headers=None, cookie=None, csrf=None, timeout=30,
                source=None):
        hdrs = {"Host": "127.0.0.1:%d" % self.port}
        if cookie:
            hdrs["Cookie"] = "svk_session=" + cookie
        if csrf:
            hdrs["X-SVK-CSRF"] = csrf
        if body is not None:
            if isinstance(body, str):
                body = body.encode()
            hdrs["Content-Length"] = str(len(body))
        hdrs.update(headers or {})
        head = "%s %s HTTP/1.0\r\n" % (method, path)
        head += "".join("%s: %s\r\n" % (k, v) for k, v in hdrs.items() if v is not None)
        head += "\r\n"
        return Response(self.raw(head.encode("latin-1") + (body or b""), timeout=timeout, source=source))

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=b"", **kw):
        return self.request("POST", path, body=body, **kw)


def cookie_of(resp):
    """The svk_session value a response sets, or None."""
    for ln in resp.header_lines:
        m = re.match(r"(?i)set-cookie:\s*svk_session=([0-9a-f]*);", ln)
        if m:
            return m.group(1) or None
    return None


def page_csrf(resp):
    m = re.search(r'<meta name="svk-csrf" content="([^"]*)"', resp.text)
    return m.group(1) if m else None


def page_mode(resp):
    m = re.search(r'<body[^>]*data-mode="([^"]*)"', resp.text)
    return m.group(1) if m else None


class Browser:
    """What the panel page does: holds the cookie and the page's CSRF token."""

    def __init__(self, mgr, source=None):
        self.mgr = mgr
        self.source = source
        self.cookie = None
        self.csrf = None

    def load_page(self):
        r = self.mgr.get("/", cookie=self.cookie, source=self.source)
        c = cookie_of(r)
        if c:
            self.cookie = c
        self.csrf = page_csrf(r)
        return r

    def setup(self, password):
        self.load_page()
        from urllib.parse import urlencode
        r = self.mgr.post("/api/setup", urlencode({"pw1": password, "pw2": password}),
                          cookie=self.cookie, csrf=self.csrf, source=self.source)
        c = cookie_of(r)
        if c:
            self.cookie = c
        self.load_page()
        return r

    def login(self, password):
        self.load_page()
        from urllib.parse import urlencode
        r = self.mgr.post("/api/login", urlencode({"password": password}), cookie=self.cookie, csrf=self.csrf,
                          source=self.source)
        c = cookie_of(r)
        if c:
            self.cookie = c
        self.load_page()
        return r

    def get(self, path, **kw):
        kw.setdefault("source", self.source)
        return self.mgr.get(path, cookie=self.cookie, **kw)

    def post(self, path, body=b"", **kw):
        kw.setdefault("csrf", self.csrf)
        kw.setdefault("source", self.source)
        return self.mgr.post(path, body, cookie=self.cookie, **kw)


PASSWORD = "correct horse 42"


def admin(mgr, password=PASSWORD):
    """A browser signed in as the administrator (setting the password up first if needed)."""
    b = Browser(mgr)
    r = b.setup(password)
    if r.status != 200:
        r = b.login(password)
        assert r.status == 200, r
    return b


def compile_c(src, out, extra=()):
    """Compiles a small C test program with cc; returns its path."""
    srcfile = out + ".c"
    with open(srcfile, "w") as f:
        f.write(src)
    subprocess.run(["cc", "-O1", "-o", out, srcfile] + list(extra), check=True)
    return out
