"""A power cut at any moment of an install or a rollback: the real manager is killed at the entry
of each file call it makes on the card (one run per call), then the reference boot hook, run by
busybox, must find a pinned program that is one of the two versions, and the next start-up must
leave a tidy card (no "svkmgr.new", no temporary file, pins matching "svkmgr" and "svkmgr.prev")
holding either the state before the request or the state after it."""
import os
import re
from concurrent.futures import ThreadPoolExecutor

import pytest

import test_selfupdate as su
from harness import FAULT_LIB, fault_env
from test_selfupdate import elf, read, sha, write

pytestmark = pytest.mark.skipif(su.BUSYBOX is None, reason="busybox is not installed (apt-get install busybox)")

OLD, NEW, OLDER = elf("old program", 90000), elf("new program", 120000), elf("older program", 70000)
# op: program file and "svkmgr.prev" before the request, and the state after a success.
OPS = {
    "install": ((OLD, OLDER), (NEW, OLD)),
    "rollback": ((OLD, OLDER), (OLDER, OLD)),
}
NAMES = {OLD: "old", NEW: "new", OLDER: "older", None: "none"}


def card_for(op, rules):
    """A card in its state before op, with the manager started under the given fault rules."""
    (prog, prev), _ = OPS[op]
    c = su.Card(pin=sha(prog), back=sha(prev))
    write(c.prog, prog, 0o700)
    write(c.prev, prev, 0o700)
    c.arm = os.path.join(c.m.root, "arm")
    c.flog = os.path.join(c.m.root, "fault.log")
    c.m.env.update(fault_env(rules.format(mgr=c.m.mgr, hook=c.hookdir), arm=c.arm, log=c.flog))
    c.start()
    return c


def run_op(c, op):
    write(c.arm, b"")
    try:
        if op == "rollback":
            return c.rollback()
        return c.install(NEW)
    finally:
        os.unlink(c.arm)


def fault_lines(c):
    """The calls the injector acted on, with the card's folder and the process id left out so
    that runs on different cards compare."""
    text = (read(c.flog) or b"").decode().replace(c.m.root + "/", "")
    return re.sub(r"\.(tmp-dur|svk-new)\.\d+\.", r".\1.PID.", text).splitlines()


def trace(op):
    """Every call the manager makes on the card during op, in order: the kill points."""
    c = card_for(op, "*@{mgr}|{hook}:1:TRACE:*")
    try:
        r = run_op(c, op)
        assert (r.status, r.json()) == (200, su.OK)
        return [l.rsplit(" ", 1)[0] for l in fault_lines(c)]
    finally:
        c.cleanup()


def kill_at(op, k, call):
    """Kills the manager at call k of op; gives what went wrong, or None."""
    (prog, prev), (prog_after, prev_after) = OPS[op]
    c = card_for(op, "*@{mgr}|{hook}:%d:KILL" % k)
    try:
        log_before = len(c.log())
        try:
            run_op(c, op)
        except OSError:
            pass  # the connection ends with the manager
        c.m.wait_exit(10)
        fired = fault_lines(c)
        if fired != [call + " KILL"]:
            return "killed at %r, the trace said %r" % (fired, call)

        picked = c.hook_pick()
        if picked is None:
            return "the boot hook finds no pinned program"
        if read(picked) not in (prog, prog_after):
            return "the boot hook would start %s holding %s" % (picked, NAMES.get(read(picked), "other bytes"))
        staged = read(c.new) is not None

        for k_ in ("LD_PRELOAD", "SVK_FAULT_RULES"):
            c.m.env.pop(k_)
        c.m.start()
        files = c.files()
        state = (files["prog"], files["prev"])
        if state not in ((prog, prev), (prog_after, prev_after)):
            return "after start-up: svkmgr=%s svkmgr.prev=%s" % (NAMES.get(state[0], "other"),
                                                               NAMES.get(state[1], "other"))
        if files["new"] is not None or c.leftovers():
            return "after start-up: svkmgr.new or temporary files left: %s" % os.listdir(c.m.mgr)
        if (files["pin"], c.back()) != (sha(state[0]), sha(state[1])):
            return "after start-up the pins do not name svkmgr and svkmgr.prev"
        if c.hook_pick() != c.prog:
            return "after start-up the boot hook does not start svkmgr"
        said = [l for l in c.log()[log_before:] if "interrupted update" in l]
        if staged and len(said) != 1:
            return "start-up with svkmgr.new on the card logged %r" % said
        return None
    finally:
        c.cleanup()


@pytest.mark.parametrize("op", sorted(OPS))
def test_every_kill_point_leaves_a_pinned_manager_and_start_up_tidies(op):
    assert os.path.exists(FAULT_LIB), "SVK_FAULT_LIB does not name the built fault injector"
    calls = trace(op)
    assert len(calls) > 20, calls
    with ThreadPoolExecutor(max_workers=min(16, os.cpu_count() or 4)) as pool:
        results = list(pool.map(lambda kc: kill_at(op, kc[0], kc[1]), enumerate(calls, 1)))
    bad = ["%d %s: %s" % (k, call, why) for k, (call, why) in enumerate(zip(calls, results), 1) if why]
    print("%s: %d kill points" % (op, len(calls)))
    assert bad == [], "\n".join(bad)
