"""Supervision against the real manager: how a run ended, restart policies with their back-off
and crash loop, capped logs, and stops that reach the app's whole process group."""
import os
import re
import signal
import time

import pytest

from apps_kit import preload_env, alive, err, listing, manifest, start, stop, upload, wait_for, wait_log
from harness import Manager, admin

LOG_CAP = 1024 * 1024


def pids_in_log(mgr, name, want):
    log = wait_log(mgr, name, "parent=", 10)
    assert wait_for(lambda: len(re.findall(r"(?:child|parent)=\d+", log_of(mgr, name))) >= want, 10)
    return [int(p) for p in re.findall(r"(?:child|parent)=(\d+)", log_of(mgr, name))]


def log_of(mgr, name):
    with open(os.path.join(mgr.rundir, name + ".log")) as f:
        return f.read()


def mlog(mgr):
    """The manager log as one text, its time stamps removed."""
    return "\n".join(mgr.manager_log()) + "\n"


def starts(mgr, name):
    return mlog(mgr).count("start name=%s pid=" % name)


@pytest.mark.parametrize("args,state,code,signame,line", [
    ("3", "exited", 3, None, "app e exited with code 3"),
    ("0", "exited", 0, None, "app e exited with code 0"),
    ("sig=11", "crashed", None, "SIGSEGV", "app e killed by SIGSEGV"),
    ("sig=6", "crashed", None, "SIGABRT", "app e killed by SIGABRT"),
])
def test_how_a_run_ended_is_listed_and_logged(mgr, args, state, code, signame, line):
    b = admin(mgr)
    upload(b, "e", "ender")
    t0 = int(time.time())
    assert start(b, "e", args).status == 200
    assert wait_for(lambda: line in mlog(mgr), 10), mlog(mgr)
    a = listing(b)["e"]
    assert (a["running"], a["state"], a["exit_code"], a["exit_signal"], a["restart"]) == \
        (False, state, code, signame, "no")
    assert t0 <= a["stopped_at"] <= int(time.time()) + 1
    # One line per end, and no restart without a policy.
    time.sleep(1.5)
    assert mlog(mgr).count(line + "\n") == 1
    assert starts(mgr, "e") == 1


def test_on_failure_restarts_with_back_off_then_crash_loop(mgr):
    b = admin(mgr)
    upload(b, "c", "ender")
    assert manifest(b, "c", args="sig=11", restart="on-failure").status == 200
    t0 = time.time()
    assert start(b, "c").status == 200
    # Ends 1..4 are followed by restarts after 1, 2, 4 and 8 s; the fifth end within a minute
    # stops the series.
    assert wait_for(lambda: "app c in crash loop" in mlog(mgr), 45), mlog(mgr)
    took = time.time() - t0
    log = mlog(mgr)
    assert starts(mgr, "c") == 5
    assert [int(s) for s in re.findall(r"app c restarts in (\d+) s", log)] == [1, 2, 4, 8]
    assert log.count("app c killed by SIGSEGV\n") == 5
    assert took >= 1 + 2 + 4 + 8
    a = listing(b)["c"]
    assert (a["running"], a["state"], a["exit_signal"]) == (False, "crash loop", "SIGSEGV")
    time.sleep(2)
    assert starts(mgr, "c") == 5
    # The pilot's start ends the crash loop and begins a new series.
    assert start(b, "c").status == 200
    assert wait_for(lambda: "app c restarts in 1 s" in mlog(mgr).split("start name=c")[-1], 10)
    # Stopping it cancels the pending restart (or, on a slow machine, ends the restarted run).
    assert stop(b, "c").status == 200
    n = starts(mgr, "c")
    time.sleep(2.5)
    assert starts(mgr, "c") == n
    assert listing(b)["c"]["state"] == "stopped"


def test_policies_decide_which_ends_restart(mgr):
    b = admin(mgr)
    for name, args, policy in (("clean", "0", "on-failure"), ("fail", "2", "on-failure"),
                               ("always", "0", "always")):
        upload(b, name, "ender")
        assert manifest(b, name, args=args, restart=policy).status == 200
        assert start(b, name).status == 200
    assert wait_for(lambda: starts(mgr, "fail") >= 2 and starts(mgr, "always") >= 2, 15)
    time.sleep(1)
    assert starts(mgr, "clean") == 1
    assert listing(b)["clean"]["state"] == "exited"
    for name in ("fail", "always"):
        stop(b, name)

    # A pilot's stop is no failure: a long-running app with on-failure stays stopped.
    upload(b, "svc", "printer")
    assert manifest(b, "svc", restart="always").status == 200
    assert start(b, "svc").status == 200
    wait_log(mgr, "svc", "done\n")
    assert stop(b, "svc").status == 200
    time.sleep(2.5)
    a = listing(b)["svc"]
    assert (a["running"], a["state"], a["exit_code"], a["exit_signal"]) == (False, "stopped", None, None)
    assert starts(mgr, "svc") == 1
    assert "app svc exited" not in mlog(mgr)


@pytest.mark.skipif(not os.environ.get("SVK_RI2C_SIM_LIB"), reason="substitute goggles device not built")
def test_restart_obeys_the_mode_gate():
    with Manager(goggles="mode=av", env=preload_env()) as mgr:
        b = admin(mgr)
        upload(b, "m", "ender")
        assert manifest(b, "m", args="1 sleep", restart="always", modes="av").status == 200
        assert start(b, "m").status == 200
        mgr.set_goggles("mode=normal")
        assert wait_for(lambda: "app m not restarted: app needs mode 'av' (goggles are 'normal')"
                        in mlog(mgr), 10), mlog(mgr)
        assert starts(mgr, "m") == 1
        assert listing(b)["m"]["state"] == "exited"


def test_manager_restart_adopts_and_still_supervises():
    m1 = Manager()
    try:
        m1.start()
        b = admin(m1)
        upload(b, "svc", "printer")
        assert manifest(b, "svc", restart="on-failure").status == 200
        assert start(b, "svc").status == 200
        wait_log(m1, "svc", "done\n")
        pid = int(open(os.path.join(m1.rundir, "svc.pid")).read())
        m1.kill()
        m2 = Manager(root=m1.root)
        m2.start()
        b2 = admin(m2)
        a = listing(b2)["svc"]
        assert (a["running"], a["pid"], a["restart"]) == (True, pid, "on-failure")
        # Not our child: its end is noticed by looking, and its status is unknown, so it counts
        # as a failure.
        os.kill(pid, signal.SIGKILL)
        assert wait_for(lambda: starts(m2, "svc") == 2, 15), mlog(m2)
        assert "app svc pid %d is gone (adopted) - no longer running" % pid in mlog(m2)
        a = listing(b2)["svc"]
        assert a["running"] is True and a["pid"] != pid
        assert stop(b2, "svc").status == 200
        m2.stop()
    finally:
        m1.stop()
        m1.cleanup()


@pytest.mark.parametrize("args", ["", "stay ignore-term", "leave"])
def test_stop_ends_the_whole_process_group(mgr, args):
    b = admin(mgr)
    upload(b, "f", "forker")
    assert start(b, "f", args).status == 200
    pids = pids_in_log(mgr, "f", 4)
    leader = int(re.search(r"parent=(\d+)", log_of(mgr, "f")).group(1))
    if args == "leave":
        # The first process ended; its group lives on and is still the app.
        assert wait_for(lambda: not alive(leader), 5)
        time.sleep(1.2)
    a = listing(b)["f"]
    assert (a["running"], a["pid"]) == (True, leader)
    assert err(start(b, "f")) == "already running"
    assert stop(b, "f").status == 200
    assert wait_for(lambda: not any(alive(p) for p in pids), 5), [p for p in pids if alive(p)]
    a = listing(b)["f"]
    assert (a["running"], a["state"]) == (False, "stopped")
    assert err(stop(b, "f")) == "stop failed"


def test_group_of_a_daemonized_app_is_adopted_by_a_new_manager():
    m1 = Manager()
    try:
        m1.start()
        b = admin(m1)
        upload(b, "d", "forker")
        assert start(b, "d", "leave").status == 200
        pids = pids_in_log(m1, "d", 4)
        leader = int(re.search(r"parent=(\d+)", log_of(m1, "d")).group(1))
        assert wait_for(lambda: not alive(leader), 5)
        time.sleep(1.2)
        m1.kill()
        m2 = Manager(root=m1.root)
        m2.start()
        b2 = admin(m2)
        assert listing(b2)["d"]["running"] is True
        assert "adopted running app d pid %d" % leader in mlog(m2)
        assert stop(b2, "d").status == 200
        assert wait_for(lambda: not any(alive(p) for p in pids), 5)
        m2.stop()
    finally:
        m1.stop()
        m1.cleanup()


def test_flooding_app_stays_within_the_cap(mgr):
    b = admin(mgr)
    upload(b, "flood", "flooder")
    upload(b, "other", "printer")
    assert start(b, "flood").status == 200
    older = os.path.join(mgr.rundir, "flood.log.1")
    assert wait_for(lambda: os.path.exists(older), 20)
    time.sleep(1)
    for _ in range(10):
        # The current file may be between its move aside and its successor's creation.
        sizes = [os.path.getsize(p) for p in (older[:-2], older) if os.path.exists(p)]
        assert all(s <= LOG_CAP for s in sizes), sizes
        time.sleep(0.1)
    assert sum(os.path.getsize(os.path.join(mgr.rundir, n)) for n in os.listdir(mgr.rundir)
               if os.path.isfile(os.path.join(mgr.rundir, n))) <= 2 * LOG_CAP + 64 * 1024
    # Everything else still works beside it.
    assert start(b, "other").status == 200
    wait_log(mgr, "other", "done\n")
    assert "start name=other pid=" in mlog(mgr)
    # Right after a rotation the current file holds less than the tail's 8 KiB; the flooder
    # refills it at once, so a later read shows a whole tail.
    for _ in range(50):
        r = b.get("/api/log?name=flood")
        assert r.status == 200 and 0 < len(r.body) <= 8192
        if len(r.body) == 8192:
            break
        time.sleep(0.05)
    assert len(r.body) == 8192
    r = b.get("/api/log?name=flood&full=1")
    assert r.status == 200 and 0 < len(r.body) <= LOG_CAP
    assert 'attachment; filename="flood.log"' in r.headers.get("content-disposition", "")
    assert stop(b, "flood").status == 200
    assert stop(b, "other").status == 200
    # A new start keeps only its own run's log.
    assert start(b, "flood").status == 200
    assert not os.path.exists(older) or os.path.getsize(older) <= LOG_CAP
    stop(b, "flood")


def test_full_log_download_is_the_whole_file(mgr):
    b = admin(mgr)
    upload(b, "p", "printer")
    r = b.get("/api/log?name=p&full=1")
    assert (r.status, r.text) == (200, "(no log yet)\n")
    assert start(b, "p", "x" * 150).status == 200
    wait_log(mgr, "p", "done\n")
    r = b.get("/api/log?name=p&full=1")
    assert r.status == 200 and r.body.decode() == log_of(mgr, "p")
    assert r.headers["content-disposition"] == 'attachment; filename="p.log"'
    assert r.headers["content-type"] == "text/plain; charset=utf-8"
    stop(b, "p")


def test_manager_log_is_capped_with_one_older_file(mgr):
    path = os.path.join(mgr.rundir, "manager.log")
    with open(path, "a") as f:
        f.write("y" * LOG_CAP)
    b = admin(mgr)
    upload(b, "p", "printer")
    assert os.path.getsize(path) < 4096
    assert "upload name=p " in open(path).read()
    assert os.path.getsize(path + ".1") >= LOG_CAP


def test_manifest_edit_keeps_the_restart_key(mgr):
    b = admin(mgr)
    upload(b, "a", "printer")
    man = os.path.join(mgr.apps, "a", "manifest")
    assert manifest(b, "a", desc="d").status == 200
    plain = open(man, "rb").read()
    assert plain == b"desc=d\nversion=1\nargs=\nmodes=normal\nbackground=0\n"
    assert manifest(b, "a", restart="on-failure").status == 200
    assert open(man, "rb").read() == plain + b"restart=on-failure\n"
    assert manifest(b, "a", desc="e", modes="av").status == 200
    assert open(man, "rb").read().endswith(b"background=0\nrestart=on-failure\n")
    assert listing(b)["a"]["restart"] == "on-failure"
    for bad in ("yes", "", "Always"):
        r = manifest(b, "a", restart=bad)
        assert (r.status, err(r)) == (400, "restart must be no, on-failure or always")
    assert manifest(b, "a", restart="no").status == 200
    assert open(man, "rb").read() == b"desc=e\nversion=1\nargs=\nmodes=av\nbackground=0\n"
    # A hand-written value the reader does not know means no restarts.
    with open(man, "a") as f:
        f.write("restart=sometimes\n")
    assert listing(b)["a"]["restart"] == "no"
