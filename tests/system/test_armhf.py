"""The goggles' own build (32-bit ARM, static) run under qemu-arm through a whole session:
the page, setup, an app uploaded, configured, started, logged, stopped and marked for autorun,
a new manager adopting a running app, and a self-update. 32-bit sizes (time, file offsets,
long) are where this build can differ from the one the other tests use."""
import hashlib
import os
import shutil
import signal
import subprocess

import pytest

from apps_kit import alive, err, listing, manifest, start, stop, upload, wait_for, wait_log
from harness import SOURCE_DIR, Manager, admin, page_mode

ARM_BIN = os.path.join(SOURCE_DIR, "build", "armhf", "svkmgr")

pytestmark = pytest.mark.skipif(
    not (os.path.exists(ARM_BIN) and shutil.which("qemu-arm")),
    reason="build the goggles' program first (cmake --preset armhf && cmake --build --preset armhf)")


def arm(mgr):
    return ["qemu-arm", ARM_BIN] + mgr.args()[1:]


def test_arm_manager_serves_a_whole_session():
    mgr = Manager()
    try:
        mgr.start(args=arm(mgr))
        assert mgr.stdout_lines[0] == "svkmgr 1.4.7 \u2014 SARVIK app manager"
        assert page_mode(mgr.get("/")) == "setup"
        b = admin(mgr)
        assert page_mode(b.load_page()) == "app"

        assert upload(b, "clock").status == 200
        r = manifest(b, "clock", desc="On-screen clock", version="2.0", args="--utc",
                     modes="normal,hdmi", background="1")
        assert r.status == 200, r
        a = listing(b)["clock"]
        assert (a["desc"], a["version"], a["args"], a["modes"]) == ("On-screen clock", "2.0", "--utc", "normal,hdmi")
        s = b.get("/api/status").json()
        assert s["version"] == "1.4.7" and 0 <= s["uptime_s"] < 600

        # The app itself is a program of this machine; the ARM manager forks and executes it.
        r = start(b, "clock", "--seconds 3")
        assert r.status == 200, r
        log = wait_log(mgr, "clock", "done")
        assert "arg1=--seconds" in log and "arg2=3" in log
        pid = listing(b)["clock"]["pid"]
        assert alive(pid)
        assert b.post("/api/autorun?on=1&name=clock").status == 200

        # A new manager adopts the running app and starts nothing twice.
        mgr.kill(signal.SIGKILL)
        mgr.start(args=arm(mgr))
        b = admin(mgr)
        assert listing(b)["clock"]["pid"] == pid
        assert "adopted running app clock pid %d" % pid in mgr.manager_log()
        assert stop(b, "clock").status == 200
        assert wait_for(lambda: not alive(pid))
        assert listing(b)["clock"]["autorun"] is True
    finally:
        mgr.cleanup()


def test_arm_manager_updates_itself_with_its_own_program():
    mgr = Manager()
    try:
        prog = open(ARM_BIN, "rb").read()
        digest = hashlib.sha256(prog).hexdigest()
        with open(mgr.runsh, "w") as f:
            f.write("#!/bin/sh\n    want=%s\n" % ("0" * 64))
        mgr.start(args=arm(mgr))
        b = admin(mgr)
        r = b.post("/api/selfupdate?sha256=" + digest, prog)
        assert r.status == 200, (r, err(r) if r.body else None)
        assert hashlib.sha256(open(os.path.join(mgr.mgr, "svkmgr"), "rb").read()).hexdigest() == digest
        assert "    want=%s\n" % digest in open(mgr.runsh).read()
    finally:
        mgr.cleanup()


def test_arm_manager_has_no_development_options():
    # Handing the substitute goggles on to apps is for development machines only.
    r = subprocess.run(["qemu-arm", ARM_BIN, "--dev-goggles"], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 2
    assert r.stderr.startswith("usage: svkmgr ") and "dev" not in r.stderr
