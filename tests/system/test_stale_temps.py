"""Temporary files that a power cut or a kill left behind are gone once the manager is up."""
import hashlib
import os

import pytest

from harness import FAULT_LIB, fault_env

STALE = [
    "apps/cam/app.tmp-dur.812.3",
    "apps/cam/assets/big.bin.tmp-dur.812.9",
    "apps/cam/a/b/c/d/deep.png.svk-new.1.1",
    "data/autorun.tmp-dur.77.1",
    "manager/svkmgr.tmp-dur.40.2",
    "manager/svkmgr.new.svk-new.40.3",
    "run.sh.svk-new.5.1",
    "run.sh.tmp-dur.5.2",
]
KEPT = [
    "apps/cam/app",
    "apps/cam/notes.tmp-dur.x.1",
    "apps/cam/a/b/c/d/e/too-deep.tmp-dur.1.1",
    "data/autorun",
    "data/report.tmp-dur.12",
    "manager/svkmgr",
    "other.tmp-dur.5.3",       # beside the boot hook script, but not the script's own
    "run.sh",
]


def test_stale_temporary_files_are_removed_at_start(fresh):
    for rel in STALE + KEPT:
        path = os.path.join(fresh.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("x")
    outside = os.path.join(fresh.root, "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "linked.tmp-dur.1.1"), "w") as f:
        f.write("x")
    os.symlink(outside, os.path.join(fresh.apps, "cam", "link"))

    fresh.start()

    left = [rel for rel in STALE if os.path.exists(os.path.join(fresh.root, rel))]
    assert left == []
    gone = [rel for rel in KEPT if not os.path.exists(os.path.join(fresh.root, rel))]
    assert gone == []
    assert os.path.exists(os.path.join(outside, "linked.tmp-dur.1.1"))


@pytest.mark.skipif(not FAULT_LIB, reason="needs the fault injector (run through ctest)")
def test_clean_up_decides_by_name_without_a_stat_per_file(fresh):
    # A stat per file cost start-up one system call for every asset on a full card.
    for rel in ["apps/cam/app", "apps/cam/img/a.png", "apps/cam/img/b.png.tmp-dur.3.1",
                "apps/cam/notes.tmp-dur.x.1", "apps/cam/a/b/c/d/deep.png.svk-new.1.1"]:
        path = os.path.join(fresh.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("x")
    os.chmod(os.path.join(fresh.apps, "cam", "app"), 0o755)
    trace = os.path.join(fresh.root, "trace.log")
    fresh.env.update(fault_env("stat@/apps/:1:TRACE:*", log=trace))
    fresh.start()
    assert not os.path.exists(os.path.join(fresh.apps, "cam", "img", "b.png.tmp-dur.3.1"))
    assert not os.path.exists(os.path.join(fresh.apps, "cam", "a", "b", "c", "d", "deep.png.svk-new.1.1"))
    assert os.path.exists(os.path.join(fresh.apps, "cam", "notes.tmp-dur.x.1"))
    with open(trace) as f:
        looked_at = {line.split()[1] for line in f}
    # The scan still looks at each app's executable; nothing else of the tree is looked at.
    assert looked_at == {os.path.join(fresh.apps, "cam", "app")}


def test_staged_program_left_by_a_cut_goes_unless_the_hook_is_pinned_to_it(fresh):
    # Unpinned, it is of no use and only takes card space; pinned, the update it belongs to is
    # finished: the hook trusts it, so it becomes the program.
    staged = os.path.join(fresh.mgr, "svkmgr.new")
    program = os.path.join(fresh.mgr, "svkmgr")
    pinned = b"\x7fELF pinned program"
    with open(fresh.runsh, "w") as f:
        f.write("#!/bin/sh\nsvk_pin() {\n    want=%s\n}\n" % hashlib.sha256(pinned).hexdigest())
    for content, finished in ((b"\x7fELF staged, never swapped in", False), (pinned, True)):
        with open(staged, "wb") as f:
            f.write(content)
        fresh.start()
        assert not os.path.exists(staged), content
        assert os.path.exists(program) == finished, content
        if finished:
            with open(program, "rb") as f:
                assert f.read() == pinned
        fresh.stop()
