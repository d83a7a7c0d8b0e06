#!/usr/bin/python3
"""Every performance figure of the manager in one run, each as a ratio against what a user could
run instead (a benchmark, not a test). Started by scripts/bench.sh, which builds what it needs:

  tests/bench/bench_all.py BENCH_BUILD_DIR DYNAMIC_BUILD_DIR

BENCH_BUILD_DIR holds the statically linked release manager (as on the goggles) and the
benchmark programs; DYNAMIC_BUILD_DIR a release manager that the substitute goggles can be
preloaded into (a static program ignores LD_PRELOAD).
"""
import glob
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", ".."))
# The start-up figure's helper run (--startup-child) inherits the build from its parent.
CHILD = len(sys.argv) > 1 and sys.argv[1] == "--startup-child"
BENCH = os.environ["SVK_BUILD_DIR"] if CHILD else os.path.abspath(
    sys.argv[1] if len(sys.argv) > 1 else os.path.join(SRC, "build", "bench"))
DYN = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 and not CHILD
                      else os.path.join(SRC, "build", "release"))
os.environ["SVK_BUILD_DIR"] = BENCH
os.environ.setdefault("SVKMGR_BIN", os.path.join(BENCH, "svkmgr"))
if not CHILD:
    os.environ["SVKMGR_BIN"] = os.path.join(BENCH, "svkmgr")
sys.path.insert(0, os.path.join(SRC, "tests", "system"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import Manager, admin, cookie_of, free_port  # noqa: E402

ROUNDS = 5
rows = []   # (figure, ours, anchor, ratio, goal text, met)


def row(figure, ours, anchor, ratio, goal, met):
    rows.append((figure, ours, anchor, ratio, goal, met))
    print("  %-52s %-22s %-26s ratio %.2f  goal %s%s" % (figure, ours, anchor, ratio, goal,
                                                         "" if met else "  (not met)"), flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def ab_rate(url, n, cookie=None):
    """Requests per second of one client, HTTP/1.0, no keep-alive."""
    cmd = ["ab", "-q", "-n", str(n), "-c", "1"]
    if cookie:
        cmd += ["-C", "svk_session=" + cookie]
    out = run(cmd + [url])
    # ab counts a body whose length differs from the first one as failed: the status answer's
    # uptime grows a digit now and then, which is no failure.
    m = re.search(r"Failed requests:\s+(\d+)(?:\s+\(Connect: (\d+), Receive: (\d+), Length: \d+, "
                  r"Exceptions: (\d+)\))?", out)
    failed = sum(int(g) for g in m.groups()[1:] if g) if m.group(2) else int(m.group(1))
    non2xx = re.search(r"Non-2xx responses:\s+(\d+)", out)
    if failed or non2xx:
        raise RuntimeError("ab saw failures against %s:\n%s" % (url, out))
    return float(re.search(r"Requests per second:\s+([\d.]+)", out).group(1))


def alternate(a, b, rounds=ROUNDS):
    """Medians of alternated runs of two measurements."""
    ra, rb = [], []
    for _ in range(rounds):
        ra.append(a())
        rb.append(b())
    return statistics.median(ra), statistics.median(rb)


class Lighttpd:
    """lighttpd serving one directory of files on a loopback port."""

    def __init__(self, docroot):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="svk-bench-lighttpd-")
        conf = os.path.join(self.dir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\nserver.port = %d\nserver.bind = "127.0.0.1"\n'
                    'server.errorlog = "%s/error.log"\nmimetype.assign = ("" => "text/html")\n'
                    % (docroot, self.port, self.dir))
        self.proc = subprocess.Popen(["lighttpd", "-D", "-f", conf])
        harness.wait_for(lambda: _connects(self.port), 10)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def _connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def bench_http():
    """Status and page rates against lighttpd serving the same bytes; idle memory against
    busybox httpd."""
    docroot = tempfile.mkdtemp(prefix="svk-bench-docroot-")
    mgr = Manager()
    light = None
    try:
        mgr.start()
        b = admin(mgr)
        cookie = b.cookie
        status = b.get("/api/status").body
        page = b.get("/").body
        with open(os.path.join(docroot, "status"), "wb") as f:
            f.write(status)
        with open(os.path.join(docroot, "page"), "wb") as f:
            f.write(page)
        light = Lighttpd(docroot)
        base = "http://127.0.0.1:%d" % mgr.port
        lbase = "http://127.0.0.1:%d" % light.port
        ours, anchor = alternate(lambda: ab_rate(base + "/api/status", 4000, cookie),
                                 lambda: ab_rate(lbase + "/status", 4000))
        row("GET /api/status, one client, HTTP/1.0", "%.0f req/s" % ours,
            "lighttpd %.0f req/s" % anchor, ours / anchor, ">= 1.2", ours / anchor >= 1.2)
        ours, anchor = alternate(lambda: ab_rate(base + "/", 2000, cookie),
                                 lambda: ab_rate(lbase + "/page", 2000))
        row("GET / (page with the zip library, %d KB)" % (len(page) // 1024), "%.0f req/s" % ours,
            "lighttpd %.0f req/s" % anchor, ours / anchor, ">= 1.2", ours / anchor >= 1.2)

        pid = mgr.proc.pid
        for _ in range(50):   # the private-/tmp launcher execs into the manager
            if os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(harness.BIN):
                break
            time.sleep(0.02)
        ours_rss = rss_kib(pid)
        port = free_port()
        bb = subprocess.Popen(["busybox", "httpd", "-f", "-p", "127.0.0.1:%d" % port, "-h", docroot])
        try:
            harness.wait_for(lambda: _connects(port), 10)
            ab_rate("http://127.0.0.1:%d/status" % port, 20)
            bb_rss = rss_kib(bb.pid)
        finally:
            bb.kill()
            bb.wait()
        row("idle resident size (after a session)", "%.2f MiB" % (ours_rss / 1024.0),
            "busybox httpd %.2f MiB" % (bb_rss / 1024.0), ours_rss / bb_rss, "<= 0.8",
            ours_rss / bb_rss <= 0.8)
    finally:
        if light:
            light.close()
        mgr.cleanup()
        shutil.rmtree(docroot, ignore_errors=True)


def bench_http_goggles():
    """The status rate of a manager with the substitute goggles preloaded (dynamic build)."""
    dyn_bin = os.path.join(DYN, "svkmgr")
    sim = os.path.join(DYN, "devices", "libsvk_ri2c_sim.so")
    if not (os.path.exists(dyn_bin) and os.path.exists(sim)):
        print("  (no dynamic release build with the substitute goggles in %s: skipped)" % DYN)
        return
    docroot = tempfile.mkdtemp(prefix="svk-bench-docroot-")
    saved_bin, saved_sim = harness.BIN, os.environ.get("SVK_RI2C_SIM_LIB")
    harness.BIN, os.environ["SVK_RI2C_SIM_LIB"] = dyn_bin, sim
    mgr = Manager(goggles="mode=normal")
    light = None
    try:
        mgr.start()
        b = admin(mgr)
        status = b.get("/api/status").body
        assert b'"goggles_mode":"normal"' in status, status
        with open(os.path.join(docroot, "status"), "wb") as f:
            f.write(status)
        light = Lighttpd(docroot)
        ours, anchor = alternate(
            lambda: ab_rate("http://127.0.0.1:%d/api/status" % mgr.port, 4000, b.cookie),
            lambda: ab_rate("http://127.0.0.1:%d/status" % light.port, 4000))
        row("GET /api/status, substitute goggles preloaded", "%.0f req/s" % ours,
            "lighttpd %.0f req/s" % anchor, ours / anchor, ">= 1.0", ours / anchor >= 1.0)
    finally:
        harness.BIN = saved_bin
        if saved_sim is None:
            os.environ.pop("SVK_RI2C_SIM_LIB", None)
        else:
            os.environ["SVK_RI2C_SIM_LIB"] = saved_sim
        if light:
            light.close()
        mgr.cleanup()
        shutil.rmtree(docroot, ignore_errors=True)


def _first_answer_s(argv, port):
    """Seconds from starting the manager to its first answered request."""
    t = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    s.sendall(b"GET /api/status HTTP/1.0\r\n\r\n")
                    if s.recv(16):
                        return time.perf_counter() - t
            except OSError:
                if proc.poll() is not None:
                    raise RuntimeError("svkmgr exited with %s" % proc.returncode)
                time.sleep(0.0005)
    finally:
        proc.kill()
        proc.wait()


def _startup_child(rundir, rounds, a, b):
    """Runs inside a private mount namespace with the run-time directory bound once, so that
    setting up the namespace (which costs more than the manager's own start) is timed for
    neither side."""
    subprocess.run(["mkdir", "-p", "/tmp/sarvik"], check=True)
    subprocess.run(["mount", "--bind", rundir, "/tmp/sarvik"], check=True)
    ta, tb = [], []
    for _ in range(rounds):
        ta.append(_first_answer_s(a[1:], a[0]))
        tb.append(_first_answer_s(b[1:], b[0]))
    print(json.dumps([ta, tb]))


def startup_medians(mgr_a, mgr_b, rounds=9):
    """Median start-up to first answer of two managers, alternated."""
    out = run(["unshare", "--mount", "--propagation", "private", sys.executable,
               os.path.abspath(__file__), "--startup-child", mgr_a.rundir, str(rounds),
               json.dumps([mgr_a.port] + mgr_a.args()), json.dumps([mgr_b.port] + mgr_b.args())])
    ta, tb = json.loads(out.strip().splitlines()[-1])
    return statistics.median(ta), statistics.median(tb)


def bench_apps_tree():
    """The list and start-up against a large apps tree (256 apps of 64 files)."""
    import bench_apps
    full, empty = Manager(), Manager()
    try:
        bench_apps.build_tree(full.apps)
        t_full, t_empty = startup_medians(full, empty)
        row("start-up to first answer, %d apps x %d files" % (bench_apps.APPS, bench_apps.FILES),
            "%.1f ms" % (t_full * 1e3), "empty apps folder %.1f ms" % (t_empty * 1e3),
            t_full / t_empty, "<= 2", t_full / t_empty <= 2)
        full.start()
        b = admin(full)
        r = b.get("/api/list")
        assert r.status == 200 and r.body.count(b'"name"') == bench_apps.APPS, r
        t_list, t_find = alternate(
            lambda: bench_apps.median_time(lambda: b.get("/api/list"), 5),
            lambda: bench_apps.median_time(lambda: subprocess.run(
                ["find", full.apps], stdout=subprocess.DEVNULL, check=True), 5))
        row("GET /api/list, %d apps x %d files" % (bench_apps.APPS, bench_apps.FILES),
            "%.1f ms" % (t_list * 1e3), "find %.1f ms" % (t_find * 1e3), t_list / t_find,
            "<= 0.35", t_list / t_find <= 0.35)
    finally:
        full.cleanup()
        empty.cleanup()


def bench_sha256_native():
    exe = os.path.join(BENCH, "tests", "bench", "bench_sha256")
    if not os.path.exists(exe):
        print("  (bench_sha256 not built: needs Google Benchmark and OpenSSL)")
        return
    out = run([exe, "--benchmark_min_time=0.5"])
    sect = out.split("SHA-256 of 32 MiB")[1].split("PBKDF2")[0]
    # The last line of the table masks every vector extension: plain integer code on both sides.
    m = re.findall(r"^\s+(.+?)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", sect, re.M)
    label, ours, ossl, ratio = m[-1]
    row("SHA-256 of 32 MiB, integer code only (%s)" % label, "%s MiB/s" % ours,
        "OpenSSL %s MiB/s" % ossl, float(ratio), ">= 1.0", float(ratio) >= 1.0)
    sect = out.split("PBKDF2-HMAC-SHA-256")[1]
    m = re.findall(r"^\s+(.+?)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", sect, re.M)
    label, ours, ossl, ratio = m[0]
    row("PBKDF2-HMAC-SHA-256, 50000 iterations (%s)" % label, "%s ms" % ours,
        "OpenSSL %s ms" % ossl, float(ratio), "<= 1.2", float(ratio) <= 1.2)


def armhf_libcrypto():
    """Debian's armhf libcrypto.a and headers, fetched once beside the board's packages."""
    sys.path.insert(0, os.path.join(SRC, "tools", "vgoggles"))
    import vgoggles
    root = os.path.join(vgoggles.CACHE, "libssl-armhf")
    lib = os.path.join(root, "usr", "lib", "arm-linux-gnueabihf", "libcrypto.a")
    if os.path.exists(lib):
        return root
    debs = os.path.join(vgoggles.CACHE, "debs")
    os.makedirs(debs, exist_ok=True)
    if not glob.glob(os.path.join(debs, "libssl-dev_*_armhf.deb")):
        if vgoggles._apt(["download", "libssl-dev:armhf"], cwd=debs).returncode != 0:
            r = vgoggles._apt(["update"])
            if r.returncode != 0:
                raise RuntimeError("apt-get update (armhf lists) failed:\n" + r.stderr)
            r = vgoggles._apt(["download", "libssl-dev:armhf"], cwd=debs)
            if r.returncode != 0:
                raise RuntimeError("apt-get download libssl-dev:armhf failed:\n" + r.stderr)
    deb = sorted(glob.glob(os.path.join(debs, "libssl-dev_*_armhf.deb")))[-1]
    run(["dpkg-deb", "-x", deb, root])
    return root


def bench_sha256_arm():
    ossl = armhf_libcrypto()
    out_dir = os.path.join(BENCH, "armhf-bench")
    os.makedirs(out_dir, exist_ok=True)
    exe = os.path.join(out_dir, "sha256_arm")
    inc = os.path.join(ossl, "usr", "include")
    # The same flags the goggles' build gives the hash (see CMakeLists.txt).
    run(["arm-linux-gnueabihf-g++", "-std=c++20", "-O2", "-marm", "-static",
         "-I" + os.path.join(SRC, "manager"), "-I" + inc,
         "-I" + os.path.join(inc, "arm-linux-gnueabihf"), os.path.join(HERE, "sha256_arm.cpp"),
         os.path.join(SRC, "manager", "sha256.cpp"),
         os.path.join(ossl, "usr", "lib", "arm-linux-gnueabihf", "libcrypto.a"),
         "-lpthread", "-o", exe])
    env = dict(os.environ, OPENSSL_armcap="0")
    out = run(["qemu-arm", "-cpu", "cortex-a7", exe, "16", "7"], env=env)
    m = re.search(r"ours ([\d.]+) MiB/s, OpenSSL ([\d.]+) MiB/s, ratio ([\d.]+)", out)
    ratio = float(m.group(3))
    row("SHA-256 under qemu-arm (Cortex-A7), integer code", "%s MiB/s" % m.group(1),
        "OpenSSL armhf %s MiB/s" % m.group(2), ratio, ">= 1.0", ratio >= 1.0)


def other(name, cmd):
    """Benchmarks of their own, printed as they are."""
    print("\n--- %s" % name, flush=True)
    r = subprocess.run(cmd, cwd=SRC, text=True, capture_output=True)
    print((r.stdout + r.stderr).rstrip())


def main():
    print("svkmgr benchmarks: %s, %s" % (time.strftime("%Y-%m-%d"), os.uname().machine), flush=True)
    print("  %-52s %-22s %-26s" % ("figure", "ours", "anchor"))
    for part in (bench_http, bench_http_goggles, bench_apps_tree, bench_sha256_native,
                 bench_sha256_arm):
        try:
            part()
        except Exception as e:  # one broken figure must not hide the others
            print("  %s failed: %s" % (part.__name__, e), flush=True)
            rows.append((part.__name__, "-", "-", 0.0, "-", False))
    env = dict(os.environ)
    other("upload and list (bench_apps.py)", [sys.executable, os.path.join(HERE, "bench_apps.py"), BENCH])
    other("page SHA-256 (sha256_js.mjs)", ["node", os.path.join(HERE, "sha256_js.mjs"), "32", "5"])
    for extra in sorted(glob.glob(os.path.join(HERE, "bench_*.py"))):
        if os.path.basename(extra) not in ("bench_all.py", "bench_apps.py"):
            other(os.path.basename(extra), [sys.executable, extra, BENCH])
    missed = [r[0] for r in rows if not r[5]]
    print("\n%d of %d figures at their goal%s" % (len(rows) - len(missed), len(rows),
                                                  "" if not missed else "; not: " + "; ".join(missed)))


if __name__ == "__main__":
    if CHILD:
        _startup_child(sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4]),
                       json.loads(sys.argv[5]))
    else:
        main()
