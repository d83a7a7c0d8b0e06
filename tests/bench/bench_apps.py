#!/usr/bin/python3
"""Figures for app management against the real manager (a benchmark, not a test).

1. GET /api/list with 256 apps of 64 asset files each, against `find` over the same tree.
2. A 32 MiB POST /api/upload, against `dd conv=fsync` of the same bytes on the same file
   system, with the manager's peak resident memory during the upload (VmHWM).

Goals: list within 3x of find; upload within 1.3x of dd; peak memory below body + 4 MiB.
Run after a build: tests/bench/bench_apps.py [build dir]   (default build/dev)
"""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", ".."))
if len(sys.argv) > 1:
    os.environ["SVK_BUILD_DIR"] = os.path.abspath(sys.argv[1])
os.environ.setdefault("SVK_BUILD_DIR", os.path.join(SRC, "build", "dev"))
os.environ.setdefault("SVKMGR_BIN", os.path.join(os.environ["SVK_BUILD_DIR"], "svkmgr"))
sys.path.insert(0, os.path.join(SRC, "tests", "system"))
from harness import Manager, admin  # noqa: E402

APPS, FILES, BODY = 256, 64, 32 * 1024 * 1024


def median_time(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def build_tree(apps_dir):
    for i in range(APPS):
        d = os.path.join(apps_dir, "app%03d" % i)
        os.makedirs(os.path.join(d, "img"))
        with open(os.path.join(d, "app"), "wb") as f:
            f.write(b"\x7fELF")
        os.chmod(os.path.join(d, "app"), 0o755)
        with open(os.path.join(d, "manifest"), "w") as f:
            f.write("desc=bench app %d\nversion=1.0\nargs=-x\nmodes=normal,av\nbackground=0\n" % i)
        for j in range(FILES):
            sub = "img" if j % 2 else ""
            open(os.path.join(d, sub, "asset_%02d.bin" % j), "wb").close()


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    mgr = Manager()
    try:
        build_tree(mgr.apps)
        mgr.start()
        b = admin(mgr)
        r = b.get("/api/list")
        assert r.status == 200 and r.body.count(b'"name"') == APPS, r
        t_list = median_time(lambda: b.get("/api/list"), 15)
        t_find = median_time(lambda: subprocess.run(["find", mgr.apps], stdout=subprocess.DEVNULL,
                                                    check=True), 15)
        print("list: %d apps x %d files: GET /api/list %.1f ms, find %.1f ms, ratio %.2f (goal <= 3)"
              % (APPS, FILES, t_list * 1e3, t_find * 1e3, t_list / t_find))

        body = os.urandom(BODY)
        src = os.path.join(mgr.root, "body.bin")
        with open(src, "wb") as f:
            f.write(body)
        pid = mgr.proc.pid   # tests/private_tmp.py execs into the manager
        assert os.readlink("/proc/%d/exe" % pid) == os.path.realpath(os.environ["SVKMGR_BIN"])
        ups, dds, peaks = [], [], []
        base = vm_hwm_kib(pid)
        for i in range(5):
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")   # restart the peak from the current resident size
            t = time.perf_counter()
            r = b.post("/api/upload?name=big", body)
            ups.append(time.perf_counter() - t)
            assert r.status == 200, r
            peaks.append(vm_hwm_kib(pid))
            dst = os.path.join(mgr.root, "dd.bin")
            t = time.perf_counter()
            subprocess.run(["dd", "if=" + src, "of=" + dst, "bs=1M", "conv=fsync", "status=none"], check=True)
            dds.append(time.perf_counter() - t)
            os.unlink(dst)
        # The same request refused by the route after the whole body was read: what the
        # transfer over the socket alone costs, to tell it apart from the write.
        refused = []
        for i in range(5):
            t = time.perf_counter()
            r = b.post("/api/upload?name=no.such", body)
            refused.append(time.perf_counter() - t)
            assert r.status == 400, r
        t_up, t_dd = statistics.median(ups), statistics.median(dds)
        t_tx = statistics.median(refused)
        peak = max(peaks)
        print("upload: 32 MiB POST /api/upload %.1f ms, dd conv=fsync %.1f ms, ratio %.2f (goal <= 1.3)"
              % (t_up * 1e3, t_dd * 1e3, t_up / t_dd))
        print("upload: of which receiving the body %.1f ms; the rest (directories, durable write) "
              "%.1f ms, ratio to dd %.2f" % (t_tx * 1e3, (t_up - t_tx) * 1e3, (t_up - t_tx) / t_dd))
        print("upload: manager peak resident memory (VmHWM) %.1f MiB during the upload, %.1f MiB "
              "before it, for a %.0f MiB body (goal < %.0f MiB)"
              % (peak / 1024.0, base / 1024.0, BODY / 1048576.0, BODY / 1048576.0 + 4))
    finally:
        mgr.cleanup()


if __name__ == "__main__":
    main()
