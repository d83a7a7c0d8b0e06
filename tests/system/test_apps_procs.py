"""App processes against the real manager: start, stop, the reaper, restart survival, the mode
gate and autorun, with real child processes built from small C programs."""
import os
import signal
import time

import pytest

from apps_kit import (faulty, FAULT_LIB, Faults, alive, err, listing, manifest, preload_env,
                      start, stop, upload, wait_for, wait_log)
from harness import Manager, admin

SIM_LIB = os.environ.get("SVK_RI2C_SIM_LIB", "")


def pid_of(mgr, name):
    with open(os.path.join(mgr.rundir, name + ".pid")) as f:
        return int(f.read())


def test_start_runs_the_run_copy_with_fixed_env_args_and_cwd(mgr):
    b = admin(mgr)
    assert upload(b, "svc", "printer").status == 200
    assert manifest(b, "svc", args="def1 def2").status == 200
    r = start(b, "svc", "one  two $(x) a;b")
    assert (r.status, r.json()) == (200, {"ok": True})
    log = wait_log(mgr, "svc", "done\n")
    lines = log.splitlines()
    assert [l for l in lines if l.startswith("arg")] == [
        "arg0=/tmp/sarvik/svc/app", "arg1=one", "arg2=two", "arg3=__x_", "arg4=a_b"]
    assert [l for l in lines if l.startswith("env=")] == [
        "env=PATH=/bin:/sbin:/usr/bin:/usr/sbin:/local/usr/bin", "env=HOME=/tmp",
        "env=LD_LIBRARY_PATH=/local/usr/lib"]
    assert "cwd=/tmp/sarvik/svc" in lines
    pid = pid_of(mgr, "svc")
    a = listing(b)["svc"]
    assert (a["running"], a["pid"]) == (True, pid)
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        assert f.read().split(b"\0")[0] == b"/tmp/sarvik/svc/app"
    assert "start name=svc pid=%d" % pid in mgr.manager_log()
    # Everything the start made is private to the manager's user.
    assert oct(os.stat(os.path.join(mgr.rundir, "svc.log")).st_mode & 0o777) == "0o600"
    assert oct(os.stat(os.path.join(mgr.rundir, "svc")).st_mode & 0o777) == "0o700"
    r = start(b, "svc")
    assert (r.status, err(r)) == (400, "already running")

    # SIGTERM ends it: the reaper collects it and deletes the pid file.
    r = stop(b, "svc")
    assert (r.status, r.json()) == (200, {"ok": True})
    assert wait_for(lambda: not alive(pid))
    assert wait_for(lambda: not os.path.exists(os.path.join(mgr.rundir, "svc.pid")), 2)
    assert "stop name=svc pid=%d" % pid in mgr.manager_log()
    assert listing(b)["svc"]["running"] is False

    # Without request arguments the manifest's defaults apply; the log starts empty again.
    assert start(b, "svc").status == 200
    log = wait_log(mgr, "svc", "done\n")
    assert [l for l in log.splitlines() if l.startswith("arg")] == [
        "arg0=/tmp/sarvik/svc/app", "arg1=def1", "arg2=def2"]
    assert stop(b, "svc").status == 200


def test_arguments_beyond_eight_are_dropped(mgr):
    b = admin(mgr)
    upload(b, "svc", "printer")
    assert start(b, "svc", "1 2 3 4 5 6 7 8 9 10").status == 200
    log = wait_log(mgr, "svc", "done\n")
    assert [l for l in log.splitlines() if l.startswith("arg")][1:] == ["arg%d=%d" % (i, i) for i in range(1, 9)]
    stop(b, "svc")


def test_stubborn_app_is_killed_and_quick_app_is_reaped(mgr):
    b = admin(mgr)
    upload(b, "stub", "stubborn")
    upload(b, "quick", "quick")
    assert start(b, "stub").status == 200
    wait_log(mgr, "stub", "ready\n")
    pid = pid_of(mgr, "stub")
    t = time.time()
    assert stop(b, "stub").status == 200
    assert time.time() - t >= 0.25
    assert wait_for(lambda: not alive(pid))

    assert start(b, "quick").status == 200
    # The reaper clears the record and the pid file of a child that ends by itself.
    assert wait_for(lambda: not os.path.exists(os.path.join(mgr.rundir, "quick.pid")))
    a = listing(b)["quick"]
    assert (a["running"], a["pid"]) == (False, 0)
    r = stop(b, "quick")
    assert (r.status, err(r)) == (400, "stop failed")
    # Many quick starts in a row: none may leave a record that runs for ever.
    started = 0
    for _ in range(20):
        r = start(b, "quick")
        assert r.status == 200 or err(r) == "already running", r
        started += r.status == 200
    assert started >= 1
    assert wait_for(lambda: not listing(b)["quick"]["running"])
    assert not os.path.exists(os.path.join(mgr.rundir, "quick.pid"))


def test_exec_failure_is_reported(mgr):
    b = admin(mgr)
    assert upload(b, "text", body=b"this is not a program\n").status == 200
    r = start(b, "text")
    assert (r.status, err(r)) == (400, "app cannot be executed (exec failed)")
    assert not os.path.exists(os.path.join(mgr.rundir, "text.pid"))
    a = listing(b)["text"]
    assert (a["running"], a["pid"]) == (False, 0)
    assert not [l for l in mgr.manager_log() if l.startswith("start name=text")]


def test_start_and_stop_refusals(mgr):
    b = admin(mgr)
    upload(b, "svc", "printer")
    cases = [
        ("/api/start", "bad name"),
        ("/api/start?name=a.b", "bad name"),
        ("/api/start?name=" + "s" * 48, "bad name"),
        ("/api/start?name=nosuch", "no such app"),
    ]
    for path, text in cases:
        r = b.post(path)
        assert (r.status, err(r)) == (400, text), path
    for path in ("/api/stop", "/api/stop?name=a.b", "/api/stop?name=nosuch", "/api/stop?name=svc",
                 "/api/stop?name=" + "s" * 48):
        r = b.post(path)
        assert (r.status, err(r)) == (400, "stop failed"), path


@pytest.mark.parametrize("rules,text", [
    ("open@/apps/svc/app:1:EACCES", "app binary missing"),
    ("open@/sarvik/svc/app.tmp:1:EIO", "tmp write failed"),
    ("write@/sarvik/svc/app.tmp:1:~100", "copy failed"),
    ("rename@/sarvik/svc/app.tmp:1:EIO", "rename failed"),
    ("open@/sarvik/svc.log:1:EIO", "log open failed"),
])
def test_start_failures(rules, text):
    mgr, f = faulty(rules)
    try:
        b = admin(mgr)
        upload(b, "svc", "printer")
        with f:
            r = start(b, "svc")
        assert (r.status, err(r)) == (400, text)
        assert not os.path.exists(os.path.join(mgr.rundir, "svc.pid"))
        assert not os.path.exists(os.path.join(mgr.rundir, "svc", "app.tmp"))
        assert listing(b)["svc"]["running"] is False
    finally:
        mgr.cleanup()


def test_restart_survival_adoption_and_stale_pid_files():
    m1 = Manager()
    m1.start()
    p_svc = p_stub = None
    try:
        b = admin(m1)
        upload(b, "svc", "printer")
        upload(b, "stub", "stubborn")
        assert start(b, "svc").status == 200 and start(b, "stub").status == 200
        wait_log(m1, "svc", "done\n")
        p_svc, p_stub = pid_of(m1, "svc"), pid_of(m1, "stub")
        m1.kill(signal.SIGKILL)
        assert alive(p_svc) and alive(p_stub)

        # A stale pid file of an app that is not running goes at the next rebuild.
        upload_dir = os.path.join(m1.apps, "old")
        os.makedirs(upload_dir)
        os.link(os.path.join(m1.apps, "svc", "app"), os.path.join(upload_dir, "app"))
        with open(os.path.join(m1.rundir, "old.pid"), "w") as f:
            f.write("%d\n" % os.getpid())   # a live process, but not the app's run copy

        m2 = Manager(root=m1.root)
        m2.start()
        try:
            log = m2.manager_log()
            assert log.count("adopted running app svc pid %d" % p_svc) == 1
            assert log.count("adopted running app stub pid %d" % p_stub) == 1
            assert not os.path.exists(os.path.join(m2.rundir, "old.pid"))
            b2 = admin(m2)
            apps = listing(b2)
            listing(b2)
            assert (apps["svc"]["running"], apps["svc"]["pid"]) == (True, p_svc)
            assert (apps["stub"]["running"], apps["stub"]["pid"]) == (True, p_stub)
            assert sum("adopted running app" in l for l in m2.manager_log()) == 2
            assert "found 3 app(s)" in "\n".join(m2.stdout_lines)

            # An adopted app that ends behind our back is noticed once.
            os.kill(p_svc, signal.SIGKILL)
            assert wait_for(lambda: not alive(p_svc))
            a = listing(b2)["svc"]
            assert (a["running"], a["pid"]) == (False, 0)
            listing(b2)
            gone = "app svc pid %d is gone (adopted) - no longer running" % p_svc
            assert m2.manager_log().count(gone) == 1
            assert not os.path.exists(os.path.join(m2.rundir, "svc.pid"))
            r = stop(b2, "svc")
            assert (r.status, err(r)) == (400, "stop failed")

            # The adopted stubborn app is stopped (by SIGKILL after 300 ms); its pid file
            # stays until the next rebuild finds it stale.
            assert stop(b2, "stub").status == 200
            assert wait_for(lambda: not alive(p_stub))
            assert listing(b2)["stub"]["running"] is False
            assert not os.path.exists(os.path.join(m2.rundir, "stub.pid"))
        finally:
            m2.stop()
    finally:
        for p in (p_svc, p_stub):
            if p is None:
                continue
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        m1.cleanup()


@pytest.mark.skipif(not SIM_LIB, reason="substitute goggles device not built")
def test_mode_gate():
    mgr = Manager(goggles="mode=normal", env=preload_env())
    mgr.start()
    try:
        b = admin(mgr)
        upload(b, "avapp", "printer")
        assert manifest(b, "avapp", modes="av").status == 200
        r = start(b, "avapp")
        assert (r.status, r.json()) == (400, {"error": "app needs mode 'av' (goggles are 'normal')"})
        assert b.get("/api/status").json()["goggles_mode"] == "normal"
        mgr.set_goggles("mode=hdmi")
        assert manifest(b, "avapp", modes="av,normal").status == 200
        r = start(b, "avapp")
        assert err(r) == "app needs mode 'normal,av' (goggles are 'hdmi')"
        mgr.set_goggles("mode=absent")
        time.sleep(1.1)  # the status answer looks at the device once a second at most
        assert b.get("/api/status").json()["goggles_mode"] == "unknown"
        assert start(b, "avapp").status == 200
        assert stop(b, "avapp").status == 200
        mgr.set_goggles("mode=av")
        assert start(b, "avapp").status == 200
        assert stop(b, "avapp").status == 200
    finally:
        mgr.cleanup()


def autorun_file(mgr):
    with open(os.path.join(mgr.data, "autorun")) as f:
        return f.read()


HEADER = "# SARVIK autorun apps - one name per line; delete a line (or this file) to disable\n"


def test_autorun_route(mgr):
    b = admin(mgr)
    upload(b, "one", "quick")
    upload(b, "two", "quick")
    for path, text in [("/api/autorun?name=one", "on must be 0 or 1"),
                       ("/api/autorun?on=yes&name=one", "on must be 0 or 1"),
                       ("/api/autorun?on=2", "on must be 0 or 1"),
                       ("/api/autorun?on=1", "bad name"),
                       ("/api/autorun?on=1&name=" + "o" * 48, "bad name"),
                       ("/api/autorun?on=1&name=nosuch", "no such app")]:
        r = b.post(path)
        assert (r.status, err(r)) == (400, text), path
    assert not os.path.exists(os.path.join(mgr.data, "autorun"))
    assert b.post("/api/autorun?on=true&name=two").status == 200
    assert autorun_file(mgr) == HEADER + "two\n"
    assert b.post("/api/autorun?on=1&name=one").status == 200
    assert sorted(autorun_file(mgr)[len(HEADER):].split()) == ["one", "two"]
    assert listing(b)["one"]["autorun"] is True
    assert "autorun one=1" in mgr.manager_log()
    assert b.post("/api/autorun?on=false&name=two").status == 200
    assert b.post("/api/autorun?on=0&name=one").status == 200
    assert autorun_file(mgr) == HEADER
    # Hand edits: CRLF, comments, blank lines, a leading blank, unknown names.
    with open(os.path.join(mgr.data, "autorun"), "w") as f:
        f.write("# mine\r\n\r\none\r\n two\nghost\none\n")
    apps = listing(b)
    assert (apps["one"]["autorun"], apps["two"]["autorun"]) == (True, False)
    assert b.post("/api/autorun?on=1&name=two").status == 200
    assert sorted(autorun_file(mgr)[len(HEADER):].split()) == ["one", "two"]   # ghost is gone


@pytest.mark.parametrize("rules,text,shows", [
    ("rename@/data/autorun.tmp-dur:1:EIO", "autorun write failed (old file kept)", False),
    ("fsync%dir@/data:1:EIO", "autorun written but durability unconfirmed", True),
])
def test_autorun_save_outcomes(rules, text, shows):
    mgr, f = faulty(rules)
    try:
        b = admin(mgr)
        upload(b, "one", "quick")
        with f:
            r = b.post("/api/autorun?on=1&name=one")
        assert (r.status, err(r)) == (500, text)
        assert listing(b)["one"]["autorun"] is shows
        assert os.path.exists(os.path.join(mgr.data, "autorun")) is shows
    finally:
        mgr.cleanup()


def proc_start_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def test_boot_autorun():
    m1 = Manager()
    m1.start()
    try:
        b = admin(m1)
        upload(b, "aa", "printer")
        upload(b, "bb", "printer")
        upload(b, "cc", "printer")
        upload(b, "bad", body=b"not a program\n")
        for n in ("aa", "bb", "bad"):
            assert b.post("/api/autorun?on=1&name=" + n).status == 200
        m1.kill()
        m2 = Manager(root=m1.root)
        m2.start()
        try:
            log = m2.manager_log()
            assert "autorun aa: started" in log and "autorun bb: started" in log
            assert "autorun bad: app cannot be executed (exec failed)" in log
            assert not [l for l in log if l.startswith("autorun cc")]
            apps = listing(admin(m2))
            assert apps["aa"]["running"] and apps["bb"]["running"] and not apps["cc"]["running"]
            # 300 ms apart, in table order (whichever came first).
            ticks = sorted(proc_start_ticks(apps[n]["pid"]) for n in ("aa", "bb"))
            hz = os.sysconf("SC_CLK_TCK")
            assert (ticks[1] - ticks[0]) / hz >= 0.25
            assert not any("waiting" in l for l in m2.stdout_lines)   # boot delay 0: no wait
        finally:
            m2.stop()
    finally:
        m1.cleanup()


@pytest.mark.skipif(not SIM_LIB, reason="substitute goggles device not built")
def test_boot_autorun_mode_refusal_and_delay():
    m1 = Manager(goggles="mode=normal", env=preload_env())
    m1.start()
    try:
        b = admin(m1)
        upload(b, "avapp", "printer")
        manifest(b, "avapp", modes="av")
        assert b.post("/api/autorun?on=1&name=avapp").status == 200
        m1.kill()
        with open(os.path.join(m1.data, "boot_delay"), "w") as f:
            f.write("1s\n")
        m2 = Manager(root=m1.root, goggles="mode=normal", env=preload_env())
        t = time.time()
        m2.start()
        try:
            assert time.time() - t >= 1.0
            assert "svkmgr: waiting 1s for GUI before autorun..." in m2.stdout_lines
            assert "autorun avapp: app needs mode 'av' (goggles are 'normal')" in m2.manager_log()
        finally:
            m2.stop()
    finally:
        m1.cleanup()


def test_rebuild_keeps_own_child_without_proc_check(mgr):
    # The app replaces itself with another program, so its command line no longer names the
    # run copy; as our own child it still counts as running through any number of rebuilds.
    b = admin(mgr)
    assert upload(b, "sh", body=b"#!/bin/sh\nexec sleep 30\n").status == 200
    assert start(b, "sh").status == 200
    pid = pid_of(mgr, "sh")
    assert wait_for(lambda: open("/proc/%d/cmdline" % pid, "rb").read().startswith(b"sleep"))
    for _ in range(2):
        a = listing(b)["sh"]
        assert (a["running"], a["pid"]) == (True, pid)
    assert not [l for l in mgr.manager_log() if "is gone" in l]
    assert stop(b, "sh").status == 200
    assert wait_for(lambda: not alive(pid))
