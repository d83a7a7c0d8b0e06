"""Requests and card contents that tried to make the manager lose or misplace data, against the
real binary: each case checks the answer and what is on disk afterwards."""
import os

import pytest

from apps_kit import FAULT_LIB, Faults, err, listing, manifest, q, start, stop, tree, upload, wait_for
from harness import Manager, admin

LINK = "link in path (refused)"


def read(path):
    with open(path, "rb") as fh:
        return fh.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data)


# --- an app whose log path is the manager's own log ---------------------------------------------

def test_app_named_manager_keeps_its_output_apart_from_the_manager_log(mgr):
    m = mgr
    b = admin(m)
    assert upload(b, "manager").status == 200
    before = m.manager_log()
    assert any(l.startswith("upload name=manager ") for l in before)
    assert start(b, "manager", "hello").status == 200
    # The app's own output is its log...
    assert wait_for(lambda: "done" in b.get("/api/log?name=manager").text), b.get("/api/log?name=manager").text
    log = b.get("/api/log?name=manager").text
    assert "arg1=hello" in log and "upload name=manager" not in log
    assert stop(b, "manager").status == 200
    # ...and the manager log lost nothing and holds nothing of the app's.
    after = m.manager_log()
    assert after[:len(before)] == before
    assert [l for l in after if "arg0=" in l or l == "done"] == []
    assert any(l.startswith("start name=manager pid=") for l in after)
    assert listing(b)["manager"]["running"] is False


# --- an apps directory too long for the paths built from it -------------------------------------

def dir_of_length(root, n):
    """A directory path of exactly n bytes below root (created)."""
    path = root
    while len(path) < n:
        step = min(200, n - len(path) - 1)
        if step < 1:  # one byte left: a separator alone cannot make a name
            path = path[:-1]
            continue
        path = os.path.join(path, "d" * step)
    assert len(path) == n
    os.makedirs(path, exist_ok=True)
    return path


# The longest apps directory every per-app path still fits with: "<dir>/<47-byte name>/manifest"
# in a 300-byte buffer.
APPS_DIR_MAX = 242


@pytest.mark.parametrize("length,runs", [(APPS_DIR_MAX, True), (APPS_DIR_MAX + 1, False), (255, False)])
def test_apps_dir_length_is_checked_at_start(length, runs):
    mgr = Manager()
    try:
        mgr.apps = dir_of_length(mgr.root, length)
        long_name, prefix = "n" * 47, "n" * 43
        write(os.path.join(mgr.apps, prefix, "app"), b"prefix app")
        os.chmod(os.path.join(mgr.apps, prefix, "app"), 0o755)
        write(os.path.join(mgr.apps, prefix, "manifest"), b"desc=prefix\n")
        before = tree(mgr.apps)
        if not runs:
            mgr.start(wait=False)
            assert mgr.wait_exit(timeout=20) == 2
            assert any(l.startswith("usage: svkmgr") for l in mgr.stderr_lines)
            assert mgr.stdout_lines == []
            assert tree(mgr.apps) == before
            assert not os.listdir(mgr.rundir)
            return
        mgr.start()
        b = admin(mgr)
        assert upload(b, long_name, body=b"\x7fELF long").status == 200
        assert manifest(b, long_name, desc="long one").status == 200
        deep = "/".join(["p" * 39] * 4)
        assert len(deep) == 159
        assert b.post("/api/file?name=%s&path=%s" % (long_name, deep), b"asset").status == 200
        d = os.path.join(mgr.apps, long_name)
        assert read(os.path.join(d, "app")) == b"\x7fELF long"
        assert b"desc=long one\n" in read(os.path.join(d, "manifest"))
        assert read(os.path.join(d, deep)) == b"asset"
        assert b.post("/api/file?name=%s&path=%s&op=delete" % (long_name, deep)).status == 200
        # The app whose name is the first 43 bytes was never touched.
        assert {k: v for k, v in tree(mgr.apps).items() if k.startswith(prefix + "/") or k == prefix} == before
        assert sorted(os.listdir(mgr.apps)) == sorted([prefix, long_name])
    finally:
        mgr.cleanup()


# --- asset names that look like our own temporary files -----------------------------------------

RESERVED = ["data.tmp-dur.1.2", "x.svk-new.12.3", "sub.tmp-dur.1.2/a.txt", "a/b/c.svk-new.9.9",
            "a/b.tmp-dur.4.5/c/d", "x.tmp-dur.01.2"]
NOT_OURS = ["notes.tmp-dur.1", "tmp-dur.1.2", "a.tmp-dur.x.1", "a.tmp-dur.1.2.txt"]


def test_asset_paths_like_temporary_files_are_refused(fresh):
    fresh.start()
    b = admin(fresh)
    assert upload(b, "svc").status == 200
    d = os.path.join(fresh.apps, "svc")
    before = tree(d)
    for path in RESERVED:
        for op in ("", "delete"):
            r = b.post("/api/file?name=svc&path=%s&op=%s" % (q(path), op), b"data")
            assert (r.status, err(r)) == (400, "reserved name"), (path, op)
    assert tree(d) == before
    for path in NOT_OURS:
        r = b.post("/api/file?name=svc&path=%s" % q(path), b"kept")
        assert (r.status, r.json()) == (200, {"ok": True}), path
    # What was accepted is listed and survives a restart.
    fresh.stop()
    fresh.start()
    b = admin(fresh)
    assert sorted(listing(b)["svc"]["files"]) == sorted(NOT_OURS)
    for path in NOT_OURS:
        assert read(os.path.join(d, path)) == b"kept"


# --- read errors are not "missing" --------------------------------------------------------------

AUTORUN_BEFORE = b"# by hand\none\ntwo\n"
MANIFEST_BEFORE = b"desc=old\nversion=3\nargs=-v\nmodes=av,hdmi\nbackground=1\n"

# (id, fault rule, request, answer or None for success, whether the files must stay as they were)
READ_FAULTS = [
    ("autorun-open", "open@/data/autorun:1:EIO", "autorun", (500, "cannot read autorun file (old file kept)")),
    ("autorun-read", "read@/data/autorun:1:EIO", "autorun", (500, "cannot read autorun file (old file kept)")),
    ("autorun-app-stat", "stat@/apps/two/app:1:EIO:*", "autorun", (500, "cannot read apps dir (autorun file kept)")),
    ("autorun-missing", "open@/data/autorun:1:ENOENT", "autorun", None),
    ("manifest-open", "open@/apps/svc/manifest:1:EIO", "edit", (400, "cannot read manifest (old manifest kept)")),
    ("manifest-read", "read@/apps/svc/manifest:1:EIO", "edit", (400, "cannot read manifest (old manifest kept)")),
    ("manifest-missing", "open@/apps/svc/manifest:1:ENOENT", "edit", None),
    ("reupload-stat", "stat@/apps/svc/manifest:1:EIO", "upload", (400, "cannot read manifest (old files kept)")),
    ("reupload-stat-missing", "stat@/apps/svc/manifest:1:ENOENT", "upload", None),
]


@pytest.mark.skipif(not FAULT_LIB, reason="needs the fault injector (run through ctest)")
@pytest.mark.parametrize("cid,rule,action,answer", READ_FAULTS, ids=[c[0] for c in READ_FAULTS])
def test_read_error_refuses_the_change(cid, rule, action, answer):
    mgr = Manager()
    f = Faults(mgr.root)
    flog = os.path.join(mgr.root, "fault.log")
    mgr.env.update(f.env(rule), SVK_FAULT_LOG=flog)
    try:
        mgr.start()
        b = admin(mgr)
        for name in ("one", "two", "three", "svc"):
            assert upload(b, name, body=b"\x7fELF " + name.encode()).status == 200
        autorun = os.path.join(mgr.data, "autorun")
        man = os.path.join(mgr.apps, "svc", "manifest")
        exe = os.path.join(mgr.apps, "svc", "app")
        write(autorun, AUTORUN_BEFORE)
        write(man, MANIFEST_BEFORE)
        if cid == "autorun-app-stat":
            # A rebuild looks again only at an app whose directory changed.
            write(os.path.join(mgr.apps, "two", "manifest"), b"desc=edited by hand\n")
        with f:
            if action == "autorun":
                r = b.post("/api/autorun?name=three&on=1")
            elif action == "edit":
                r = manifest(b, "svc", desc="new words")
            else:
                r = upload(b, "svc", body=b"\x7fELF replaced")
        assert os.path.getsize(flog) > 0, "the fault did not fire"
        after = (read(autorun), read(man), read(exe))
        if answer is not None:
            assert (r.status, err(r)) == answer
            assert after == (AUTORUN_BEFORE, MANIFEST_BEFORE, b"\x7fELF svc")
        else:
            # "Does not exist" is the one error that means missing: the change goes ahead.
            assert (r.status, r.json()) == (200, {"ok": True})
            want = {
                "autorun": (b"# SARVIK autorun apps - one name per line; delete a line (or this file) to "
                            b"disable\nthree\n", MANIFEST_BEFORE, b"\x7fELF svc"),
                "edit": (AUTORUN_BEFORE, b"desc=new words\nversion=\nargs=\nmodes=normal\nbackground=0\n",
                         b"\x7fELF svc"),
                "upload": (AUTORUN_BEFORE, b"desc=\nversion=1\nargs=\n", b"\x7fELF replaced"),
            }[action]
            assert after == want
    finally:
        mgr.cleanup()


# --- links planted on the card or in the run-time directory -------------------------------------

def plant(mgr, outside, secret):
    """What a planted link may point at: an empty folder and a file of someone else's."""
    os.makedirs(outside, exist_ok=True)
    write(secret, b"not the app's\n")


# (id, link to plant -> "out" folder or "secret" file, request, answer)
# Answers: (status, JSON error) or (status, plain text).
LINK_CASES = [
    ("file-through-dir-link", "apps/svc/sub", "out", ("file", "sub/x.txt"), (400, LINK)),
    ("file-through-deep-link", "apps/svc/a/b", "out", ("file", "a/b/c/x.txt"), (400, LINK)),
    ("delete-through-dir-link", "apps/svc/sub", "out", ("delete", "sub/keep.txt"), (400, LINK)),
    ("upload-into-linked-app-dir", "apps/evil", "out", ("upload", "evil"), (400, LINK)),
    ("file-into-linked-app-dir", "apps/evil", "out", ("file-app", "evil"), (400, LINK)),
    ("manifest-into-linked-app-dir", "apps/evil", "out", ("manifest", "evil"), (400, LINK)),
    ("log-link-served", "tmp/sarvik/svc.log", "secret", ("log", "svc"), (400, LINK + "\n")),
    ("log-link-truncated-by-start", "tmp/sarvik/svc.log", "secret", ("start", "svc"), (400, LINK)),
    ("run-dir-link", "tmp/sarvik/svc", "out", ("start", "svc"), (400, LINK)),
]


@pytest.mark.parametrize("cid,at,to,action,answer", LINK_CASES, ids=[c[0] for c in LINK_CASES])
def test_planted_links_are_not_followed(mgr, cid, at, to, action, answer):
    m = mgr
    b = admin(m)
    assert upload(b, "svc").status == 200
    os.makedirs(os.path.join(m.apps, "svc", "a"), exist_ok=True)
    outside, secret = os.path.join(m.root, "outside"), os.path.join(m.root, "secret.txt")
    plant(m, outside, secret)
    write(os.path.join(outside, "keep.txt"), b"keep")
    os.makedirs(m.rundir, exist_ok=True)
    os.symlink(outside if to == "out" else secret, os.path.join(m.root, at))
    outside_before, card_before = tree(outside), tree(m.apps)

    kind, arg = action
    if kind == "file":
        r = b.post("/api/file?name=svc&path=" + q(arg), b"evil")
    elif kind == "delete":
        r = b.post("/api/file?name=svc&op=delete&path=" + q(arg))
    elif kind == "upload":
        r = upload(b, arg, body=b"evil")
    elif kind == "file-app":
        r = b.post("/api/file?name=%s&path=x.txt" % arg, b"evil")
    elif kind == "manifest":
        r = manifest(b, arg, desc="evil")
    elif kind == "log":
        r = b.get("/api/log?name=" + arg)
    else:
        r = start(b, arg)

    status, text = answer
    if text.endswith("\n"):
        assert (r.status, r.text) == (status, text)
    else:
        assert (r.status, err(r)) == (status, text)
    assert b"not the app's" not in r.body
    assert tree(outside) == outside_before
    assert read(secret) == b"not the app's\n"
    assert tree(m.apps) == card_before
    assert listing(b)["svc"]["running"] is False


def test_links_at_the_pid_file_and_the_manager_log_are_replaced_not_followed(mgr):
    m = mgr
    b = admin(m)
    assert upload(b, "svc").status == 200
    secret = os.path.join(m.root, "secret.txt")
    write(secret, b"not the app's\n")
    os.symlink(secret, os.path.join(m.rundir, "svc.pid"))
    os.unlink(os.path.join(m.rundir, "manager.log"))
    os.symlink(secret, os.path.join(m.rundir, "manager.log"))

    assert start(b, "svc").status == 200
    pid = listing(b)["svc"]["pid"]
    pidfile = os.path.join(m.rundir, "svc.pid")
    assert not os.path.islink(pidfile) and read(pidfile) == b"%d\n" % pid
    assert stop(b, "svc").status == 200

    assert read(secret) == b"not the app's\n"
    assert not os.path.islink(os.path.join(m.rundir, "manager.log"))
    assert "start name=svc pid=%d" % pid in m.manager_log()
