"""Power-ons through the reference boot hook with the real manager on the card: a new program
that never comes up is replaced by the previous one after three boots, and the manager that then
runs makes the switch permanent and reports it; a manager that comes up marks itself good and is
kept."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from harness import BIN, PRIVATE_TMP, Manager, admin
from test_selfupdate import BUSYBOX, HOOK_SRC, hook_text, read, sha, write

pytestmark = pytest.mark.skipif(BUSYBOX is None, reason="busybox is not installed (apt-get install busybox)")


class Goggles:
    """A card and a boot hook; each boot() runs the hook the way the goggles do at power-on."""

    def __init__(self):
        self.m = Manager()
        self.prog = os.path.join(self.m.mgr, "svkmgr")
        self.prev = os.path.join(self.m.mgr, "svkmgr.prev")
        self.marker = os.path.join(self.m.root, "ran")
        self.bb = os.path.join(self.m.root, "bb")
        os.makedirs(self.bb)
        for tool in ("sh", "sha256sum", "sync"):
            os.symlink(BUSYBOX, os.path.join(self.bb, tool))

    def never_comes_up(self, path):
        """A program that starts and ends without ever saying it came up."""
        write(path, b"#!/bin/sh\necho ran >> %s\nexit 1\n" % self.marker.encode(), 0o700)
        return read(path)

    def boot(self):
        """Runs the hook in a private mount namespace (the manager's /tmp is <root>/tmp), as the
        goggles would at power-on; gives the hook's boot log lines of this boot."""
        log = os.path.join(self.m.root, "boot.log")
        before = len((read(log) or b"").splitlines())
        env = {"PATH": self.bb, "SVK_MGR_DIR": self.m.mgr, "SVK_BOOT_LOG": log,
               "SVK_MGR_OUT": os.path.join(self.m.root, "mgr.out"),
               "SVK_MGR_ARGS": " ".join(self.m.args()[1:])}
        # Only /tmp/sarvik is made private: a checkout under /tmp must stay visible.
        r = subprocess.run([sys.executable, PRIVATE_TMP, "--bind", self.m.rundir, "--", BUSYBOX, "sh",
                            self.m.runsh], env=env, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        return [l.decode() for l in read(log).splitlines()[before:]]

    def wait_up(self, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", self.m.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("the manager did not come up: %r" % read(os.path.join(self.m.root, "mgr.out")))

    def managers(self):
        """Processes started from this card's manager folder."""
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % pid)
                root = os.readlink("/proc/%s/root" % pid)
            except OSError:
                continue
            # In a chroot the hook's private mounts show its program under the chroot's real
            # path; seen from the manager's own root it is the card's path again.
            if root != "/" and exe.startswith(root + "/"):
                exe = exe[len(root):]
            if exe.startswith(self.m.mgr + "/"):
                out.append(int(pid))
        return out

    def power_off(self):
        for pid in self.managers():
            os.kill(pid, signal.SIGKILL)
        end = time.time() + 10
        while self.managers() and time.time() < end:
            time.sleep(0.02)

    def state(self, name):
        return (read(os.path.join(self.m.mgr, name)) or b"").decode()

    def cleanup(self):
        self.power_off()
        shutil.rmtree(self.m.root, ignore_errors=True)


@pytest.fixture
def goggles():
    g = Goggles()
    yield g
    g.cleanup()


def test_new_manager_that_never_comes_up_is_replaced_and_the_switch_reported(goggles):
    g = goggles
    real = read(BIN)
    bad = g.never_comes_up(g.prog)
    write(g.prev, real, 0o700)
    write(g.m.runsh, hook_text(sha(bad), sha(real)), 0o755)

    for n in (1, 2, 3):
        assert g.boot()[-1] == "svkmgr boot: starting %s" % g.prog
        assert g.state("svkmgr.tries") == "%s %d\n" % (sha(bad), n)
        end = time.time() + 10
        while read(g.marker) != b"ran\n" * n and time.time() < end:
            time.sleep(0.02)
        assert read(g.marker) == b"ran\n" * n

    said = g.boot()
    assert said == ["svkmgr boot: fallback: %s has not come up in 3 boots; starting %s" % (g.prog, g.prev),
                    "svkmgr boot: starting %s" % g.prev]
    g.wait_up()
    # The manager made the switch permanent: the card now reads as after a rollback.
    assert (read(g.prog), read(g.prev)) == (real, bad)
    text = read(g.m.runsh)
    assert text == hook_text(sha(real), sha(bad))
    assert len(text) == len(read(HOOK_SRC))
    assert ("selfupdate: fallback: %s did not come up in 3 boots; switched back to pin=%s"
            % (sha(bad), sha(real))) in g.m.manager_log()

    b = admin(g.m)
    st = b.get("/api/status").json()
    assert st["fallback"] == {"failed": sha(bad), "boots": 3}
    assert st["version"] and "uptime_s" in st  # the members it always had are still there
    # Having answered, it has come up: marked good, and the count is gone.
    assert g.state("svkmgr.good") == sha(real) + "\n"
    assert g.state("svkmgr.tries") == ""
    g.power_off()

    # The next power-on starts it as the manager, with nothing to count.
    assert g.boot() == ["svkmgr boot: starting %s" % g.prog]
    g.wait_up()
    assert g.state("svkmgr.tries") == ""
    assert admin(g.m).get("/api/status").json()["fallback"] == {"failed": sha(bad), "boots": 3}


def test_manager_that_comes_up_is_kept(goggles):
    g = goggles
    real = read(BIN)
    write(g.prog, real, 0o700)
    old = g.never_comes_up(g.prev)
    write(g.m.runsh, hook_text(sha(real), sha(old)), 0o755)
    for boot in range(5):
        assert g.boot()[-1] == "svkmgr boot: starting %s" % g.prog
        g.wait_up()
        st = admin(g.m).get("/api/status").json()
        assert st["fallback"] is None
        assert g.state("svkmgr.good") == sha(real) + "\n"
        g.power_off()
    assert g.state("svkmgr.tries") == "" and g.state("svkmgr.fallback") == ""
    assert read(g.marker) is None
    assert (read(g.prog), read(g.prev)) == (real, old)


def test_switch_back_cut_short_before_the_count_was_cleared(goggles):
    """A power cut after the switch back but before the failed program's count was removed: the
    next start-up removes it, and the switch stays reported."""
    g = goggles
    real = read(BIN)
    write(g.prog, real, 0o700)
    bad = g.never_comes_up(g.prev)
    write(g.m.runsh, hook_text(sha(real), sha(bad)), 0o755)
    for name, text in (("svkmgr.tries", "%s 3\n" % sha(bad)), ("svkmgr.fallback", "%s 3\n" % sha(bad)),
                       ("svkmgr.good", sha(real) + "\n")):
        write(os.path.join(g.m.mgr, name), text.encode(), 0o644)

    assert g.boot() == ["svkmgr boot: starting %s" % g.prog]
    g.wait_up()
    assert admin(g.m).get("/api/status").json()["fallback"] == {"failed": sha(bad), "boots": 3}
    assert g.state("svkmgr.tries") == ""
    assert (read(g.prog), read(g.prev)) == (real, bad)
    assert read(g.m.runsh) == hook_text(sha(real), sha(bad))
    assert not any("switched back" in l for l in g.m.manager_log())
