"""The app list follows what changes on the card and in the run-time directory behind the
manager's back, though it reads again only what changed."""
import os
import shutil
import subprocess

import pytest

from apps_kit import FAULT_LIB, app_binary, fault_env, listing, upload
from harness import Manager, admin, wait_for


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:   # in place: the file keeps its inode, its folder its time
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def test_changes_by_hand_show_in_the_next_list(mgr):
    b = admin(mgr)
    for name in ("cam", "osd"):
        assert upload(b, name).status == 200
    apps = mgr.apps
    write(os.path.join(apps, "cam", "img", "a.png"), "x")
    listing(b)   # what is read here is kept for the lists below

    def files(name):
        return sorted(listing(b)[name]["files"])

    steps = [
        ("new app folder",
         lambda: write(os.path.join(apps, "new", "app"), "#!/bin/sh\n", 0o755),
         lambda: listing(b)["new"]["files"] == []),
        ("manifest edited in place",
         lambda: write(os.path.join(apps, "cam", "manifest"), "desc=by hand\nmodes=av\n"),
         lambda: (listing(b)["cam"]["desc"], listing(b)["cam"]["modes"]) == ("by hand", "av")),
        ("asset added three levels down",
         lambda: write(os.path.join(apps, "cam", "img", "x", "y", "deep.bin"), "x"),
         lambda: files("cam") == ["img/a.png", "img/x/y/deep.bin"]),
        ("asset removed",
         lambda: os.unlink(os.path.join(apps, "cam", "img", "a.png")),
         lambda: files("cam") == ["img/x/y/deep.bin"]),
        ("executable bit taken away",
         lambda: os.chmod(os.path.join(apps, "osd", "app"), 0o644),
         lambda: "osd" not in listing(b)),
        ("executable bit given back",
         lambda: os.chmod(os.path.join(apps, "osd", "app"), 0o755),
         lambda: "osd" in listing(b)),
        ("app folder renamed",
         lambda: os.rename(os.path.join(apps, "cam"), os.path.join(apps, "cam2")),
         lambda: "cam" not in listing(b) and files("cam2") == ["img/x/y/deep.bin"]),
        ("app folder removed",
         lambda: shutil.rmtree(os.path.join(apps, "new")),
         lambda: sorted(listing(b)) == ["cam2", "osd"]),
        ("autorun file written by hand",
         lambda: write(os.path.join(mgr.data, "autorun"), "osd\n"),
         lambda: [a["autorun"] for a in (listing(b)["osd"], listing(b)["cam2"])] == [True, False]),
        ("apps folder replaced",
         lambda: (os.rename(apps, apps + ".old"), os.makedirs(apps),
                  shutil.copytree(os.path.join(apps + ".old", "osd"), os.path.join(apps, "x"))),
         lambda: sorted(listing(b)) == ["x"]),
    ]
    for label, change, holds in steps:
        change()
        assert holds(), label
    status = b.get("/api/status").json()
    assert status["apps"] == 1


def test_pid_files_and_processes_started_outside(mgr):
    b = admin(mgr)
    for name in ("ext", "idle"):
        assert upload(b, name).status == 200
    listing(b)
    run_copy = os.path.join(mgr.rundir, "ext", "app")
    os.makedirs(os.path.dirname(run_copy))
    shutil.copy(app_binary("stubborn"), run_copy)
    # As the manager's own start would run it: its first argument is the run copy's path.
    p = subprocess.Popen(["/tmp/sarvik/ext/app"], executable=run_copy)
    try:
        # Popen may return before the new program's arguments are in place.
        assert wait_for(lambda: cmdline(p.pid).startswith(b"/tmp/sarvik/ext/app\0"))
        write(os.path.join(mgr.rundir, "ext.pid"), "%d\n" % p.pid)
        a = listing(b)["ext"]
        assert (a["running"], a["pid"]) == (True, p.pid)
        assert mgr.manager_log().count("adopted running app ext pid %d" % p.pid) == 1

        # A pid file naming a process that is not the app's is stale and goes.
        write(os.path.join(mgr.rundir, "idle.pid"), "%d\n" % os.getpid())
        assert listing(b)["idle"]["running"] is False
        assert not os.path.exists(os.path.join(mgr.rundir, "idle.pid"))

        p.kill()
        p.wait()
        a = listing(b)["ext"]
        assert (a["running"], a["pid"]) == (False, 0)
        assert not os.path.exists(os.path.join(mgr.rundir, "ext.pid"))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


@pytest.mark.skipif(not FAULT_LIB, reason="needs the fault injector (run through ctest)")
def test_lists_open_no_pid_file_of_an_app_that_is_not_running():
    mgr = Manager()
    trace = os.path.join(mgr.root, "trace.log")
    mgr.env.update(fault_env("open@.pid:1:TRACE:*", log=trace))
    try:
        mgr.start()
        b = admin(mgr)
        for name in ("a", "b", "c"):
            assert upload(b, name).status == 200
        for _ in range(3):
            assert sorted(listing(b)) == ["a", "b", "c"]
        assert not os.path.exists(trace) or open(trace).read() == ""
        # A pid file that appears is read once, by the next list.
        write(os.path.join(mgr.rundir, "b.pid"), "1\n")
        listing(b)
        listing(b)
        with open(trace) as f:
            opened = [line.split()[1] for line in f]
        assert opened == ["/tmp/sarvik/b.pid"]
        assert not os.path.exists(os.path.join(mgr.rundir, "b.pid"))
    finally:
        mgr.cleanup()
