"""Uploads, asset files, manifests and the app list against the real manager and real files."""
import json
import os
import stat
import time

import pytest

from apps_kit import (FAULT_LIB, Faults, err, faulty, listing, manifest, q, tree, upload, app_bytes)
from harness import Manager, admin


def read(path):
    with open(path, "rb") as fh:
        return fh.read()


def test_upload_new_app_then_replace_keeps_manifest(mgr):
    b = admin(mgr)
    r = upload(b, "svc", body=b"\x7fELF one")
    assert (r.status, r.json()) == (200, {"ok": True})
    d = os.path.join(mgr.apps, "svc")
    assert read(os.path.join(d, "app")) == b"\x7fELF one"
    assert stat.S_IMODE(os.stat(os.path.join(d, "app")).st_mode) == 0o700   # 0755 under umask 077
    assert read(os.path.join(d, "manifest")) == b"desc=\nversion=1\nargs=\n"
    a = listing(b)["svc"]
    assert (a["version"], a["modes"], a["running"], a["files"]) == ("1", "normal", False, [])

    with open(os.path.join(d, "manifest"), "w") as fh:
        fh.write("desc=mine\n")
    assert upload(b, "svc", body=b"\x7fELF two").status == 200
    assert read(os.path.join(d, "app")) == b"\x7fELF two"
    assert read(os.path.join(d, "manifest")) == b"desc=mine\n"
    assert "upload name=svc bytes=8" in mgr.manager_log()
    assert [n for n in os.listdir(d) if "tmp-dur" in n] == []


def test_upload_refusals(mgr):
    b = admin(mgr)
    long_name = "a" * 48
    cases = [
        ("/api/upload", b"x", "bad name"),
        ("/api/upload?name=", b"x", "bad name"),
        ("/api/upload?name=a.b", b"x", "bad name"),
        ("/api/upload?name=..%2fx", b"x", "bad name"),
        # Refused whole rather than stored under its first 47 bytes, which is another app.
        ("/api/upload?name=" + long_name, b"x", "bad name"),
        ("/api/upload?name=empty", b"", "empty file"),
    ]
    for path, body, text in cases:
        r = b.post(path, body)
        assert (r.status, err(r)) == (400, text), path
    assert os.listdir(mgr.apps) == []


def test_upload_without_apps_dir_parent():
    mgr = Manager()
    mgr.apps = os.path.join(mgr.root, "missing", "apps")
    with mgr:
        b = admin(mgr)
        r = upload(b, "svc", body=b"x")
        assert (r.status, err(r)) == (400, "cannot create apps dir")
        r = b.post("/api/file?name=svc&path=a.txt", b"x")
        assert (r.status, err(r)) == (400, "cannot create apps dir")
        r = manifest(b, "svc", desc="d")
        assert (r.status, err(r)) == (400, "cannot create apps dir")


# Each fault: rule, request, expected error text. Counts of directory flushes of "apps/svc":
# creating the app dir flushes it (1), writing a file into it flushes it again (2).
# (rule, whether the app exists before, expected text)
UPLOAD_FAULTS = [
    ("fsync%dir@/apps:1:EIO", True, "apps dir present but durability unconfirmed"),
    ("fsync%dir@/apps/svc:1:EIO", False, "app dir present but durability unconfirmed"),
    ("mkdir@/apps/svc:1:EACCES", False, "cannot create app dir"),
    ("rename@/svc/app.tmp-dur:1:EIO", True, "app write failed (old file kept)"),
    ("write@/svc/app.tmp-dur:1:ENOSPC", True, "app write failed (old file kept)"),
    ("fsync@/svc/app.tmp-dur:1:EIO", True, "app write failed (old file kept)"),
    ("fsync%dir@/apps/svc:2:EIO", True, "app written but durability unconfirmed"),
    ("rename@/svc/manifest.tmp-dur:1:EIO", False, "manifest skeleton write failed"),
]


@pytest.mark.parametrize("rules,existing,text", UPLOAD_FAULTS)
def test_upload_durability_outcomes(rules, existing, text):
    mgr, faults = faulty(rules)
    try:
        b = admin(mgr)
        d = os.path.join(mgr.apps, "svc")
        if existing:
            assert upload(b, "svc", body=b"old executable").status == 200
        with faults:
            r = upload(b, "svc", body=b"new executable")
        assert (r.status, err(r)) == (400, text)
        app = os.path.join(d, "app")
        if "old file kept" in text:
            assert read(app) == b"old executable"
        elif "app written" in text:
            assert read(app) == b"new executable"
        if "skeleton" in text:
            assert read(app) == b"new executable" and not os.path.exists(os.path.join(d, "manifest"))
        if os.path.isdir(d):
            assert [n for n in os.listdir(d) if "tmp-dur" in n] == []
    finally:
        mgr.cleanup()


# Asset paths through HTTP: what the rule says, and nothing outside the app dir may change.
PATH_CASES = [
    ("img/logo.png", None),
    ("a/b/c/d.txt", None),
    ("sub/app", None),
    ("." + "h" * 3, None),
    ("a/b/c/d/e.txt", "too deep"),
    ("app", "reserved name"),
    ("manifest", "reserved name"),
    ("a//b", "bad path component"),
    ("c" * 64, "bad path component"),
    ("../victim", "dot component"),
    ("a/../../victim", "dot component"),
    ("..", "dot component"),
    ("./x", "dot component"),
    ("a b", "bad character in path"),
    ("x;rm", "bad character in path"),
    ("/etc/passwd", "absolute path or backslash"),
    ("..\\victim", "absolute path or backslash"),
    ("", "empty path"),
    ("x" * 160, "path too long"),
    ("a/" + "x" * 200, "path too long"),
]


def test_asset_path_rule_and_confinement(mgr):
    b = admin(mgr)
    other = os.path.join(mgr.apps, "other")
    os.makedirs(other)
    with open(os.path.join(other, "victim"), "w") as fh:
        fh.write("keep")
    with open(os.path.join(mgr.apps, "victim"), "w") as fh:
        fh.write("keep")
    os.makedirs(os.path.join(mgr.apps, "svc"))
    before = tree(mgr.root)
    for path, text in PATH_CASES:
        r = b.post("/api/file?name=svc&path=" + q(path), b"payload")
        if text is None:
            assert (r.status, r.json()) == (200, {"ok": True}), path
            assert read(os.path.join(mgr.apps, "svc", path)) == b"payload"
        else:
            assert (r.status, err(r)) == (400, text), path
        for op in ("delete",):
            if text is not None:
                r = b.post("/api/file?name=svc&op=%s&path=%s" % (op, q(path)))
                assert (r.status, err(r)) == (400, text), (op, path)
    after = tree(mgr.root)
    changed = {p for p in set(before) | set(after) if before.get(p) != after.get(p)}
    # The manager log and our own arm files aside, only the app's directory changed.
    outside = [p for p in changed if not p.startswith(os.path.join("apps", "svc")) and p != os.path.join("apps", "svc")]
    assert outside == [], outside
    assert read(os.path.join(other, "victim")) == b"keep"


def test_asset_path_of_159_bytes_is_written_and_160_refused(mgr):
    b = admin(mgr)
    p159 = "/".join(["a" * 39] * 4)   # 4 * 39 + 3 = 159 bytes
    assert len(p159) == 159
    r = b.post("/api/file?name=svc&path=" + p159, b"deep")
    assert r.status == 200, r
    assert read(os.path.join(mgr.apps, "svc", p159)) == b"deep"
    p160 = "b" + p159
    r = b.post("/api/file?name=svc&path=" + p160, b"x")
    assert (r.status, err(r)) == (400, "path too long")


def test_asset_write_delete_and_their_refusals(mgr):
    b = admin(mgr)
    d = os.path.join(mgr.apps, "svc")
    r = b.post("/api/file?name=svc&path=img/logo.png&op=write", b"png")
    assert r.status == 200
    r = b.post("/api/file?name=svc&path=empty.txt", b"")
    assert r.status == 200 and read(os.path.join(d, "empty.txt")) == b""
    assert listing(b) == {}   # no executable yet, so not an app
    r = b.post("/api/file?name=svc&path=img/logo.png&op=delete")
    assert r.status == 200 and not os.path.exists(os.path.join(d, "img", "logo.png"))
    assert os.path.isdir(os.path.join(d, "img"))   # sub-directories stay
    r = b.post("/api/file?name=svc&path=img/logo.png&op=delete")
    assert (r.status, err(r)) == (400, "delete failed")
    # A path ending in "/" passes the rule, makes the directory, and cannot be a file.
    r = b.post("/api/file?name=svc&path=dir2/", b"x")
    assert (r.status, err(r)) == (400, "asset write failed (old file kept)")
    assert os.path.isdir(os.path.join(d, "dir2"))
    r = b.post("/api/file?name=svc&path=dir2/&op=delete")
    assert (r.status, err(r)) == (400, "delete failed")
    # Deleting in an app without a directory makes the (empty) directory first.
    r = b.post("/api/file?name=ghost&path=x&op=delete")
    assert (r.status, err(r)) == (400, "delete failed")
    assert os.listdir(os.path.join(mgr.apps, "ghost")) == []
    for path, body in (("/api/file?path=x", b""), ("/api/file?name=a.b&path=x", b""),
                       ("/api/file?name=" + "n" * 48 + "&path=x", b"")):
        r = b.post(path, body)
        assert (r.status, err(r)) == (400, "bad name")
    log = mgr.manager_log()
    assert "file name=svc path=img/logo.png bytes=3" in log
    assert "file-del name=svc path=img/logo.png" in log


ASSET_FAULTS = [
    ("mkdir@/svc/img:1:EIO", "mkdir failed"),
    ("fsync%dir@/svc/img:1:EIO", "asset directory present but durability unconfirmed"),
    # Flushes of dirs whose path holds "apps/svc": the app dir (1), img (2), img's parent (3).
    ("fsync%dir@/apps/svc:3:EIO", "asset directory entry not confirmed \u2014 retry the upload"),
    ("rename@/img/logo.png.tmp-dur:1:EIO", "asset write failed (old file kept)"),
    ("fsync%dir@/svc/img:2:EIO", "asset written but durability unconfirmed"),
]


@pytest.mark.parametrize("rules,text", ASSET_FAULTS)
def test_asset_durability_outcomes(rules, text):
    mgr, faults = faulty(rules)
    try:
        b = admin(mgr)
        target = os.path.join(mgr.apps, "svc", "img", "logo.png")
        if "old file kept" in text:
            assert b.post("/api/file?name=svc&path=img/logo.png", b"old").status == 200
        with faults:
            r = b.post("/api/file?name=svc&path=img/logo.png", b"new")
        assert (r.status, err(r)) == (400, text)
        if "old file kept" in text:
            assert read(target) == b"old"
        if "written but" in text:
            assert read(target) == b"new"
    finally:
        mgr.cleanup()


@pytest.mark.parametrize("rules,text", [
    ("unlink@/svc/x.txt:1:EIO", "delete failed"),
    ("fsync%dir@/apps/svc:2:EIO", "deleted but durability unconfirmed"),
])
def test_asset_delete_outcomes(rules, text):
    mgr, faults = faulty(rules)
    try:
        b = admin(mgr)
        assert b.post("/api/file?name=svc&path=x.txt", b"x").status == 200
        with faults:
            r = b.post("/api/file?name=svc&path=x.txt&op=delete")
        assert (r.status, err(r)) == (400, text)
        assert os.path.exists(os.path.join(mgr.apps, "svc", "x.txt")) == (text == "delete failed")
    finally:
        mgr.cleanup()


def test_manifest_edit(mgr):
    b = admin(mgr)
    assert upload(b, "svc", body=b"x").status == 200
    man = os.path.join(mgr.apps, "svc", "manifest")
    with open(man, "w") as fh:
        fh.write("# comment\ndesc=old\nversion=3\nargs=-v\nfoo=bar\nmodes=av\nbackground=1\n")
    r = manifest(b, "svc", desc="")
    assert r.status == 200, r
    assert read(man) == b"desc=\nversion=3\nargs=-v\nmodes=av\nbackground=1\n"
    r = manifest(b, "svc", modes="hdmi, normal", args="a;b $x --k=v", desc="line\nfeed\tand tab " + "z" * 200,
                 version="12345678901234567890", background="0")
    assert r.status == 200, r
    # Cut to the field first, then cleaned: the line feed counts against the 95 bytes.
    want_desc = ("line\nfeed\tand tab " + "z" * 200)[:95].replace("\n", "")
    assert read(man).decode() == ("desc=%s\nversion=123456789012345\nargs=a_b _x --k=v\nmodes=normal,hdmi\n"
                                  "background=0\n" % want_desc)
    a = listing(b)["svc"]   # the table was rebuilt
    assert (a["modes"], a["args"], a["background"], a["desc"]) == ("normal,hdmi", "a_b _x --k=v", False, want_desc)
    r = manifest(b, "svc", modes="bogus")
    assert r.status == 200 and b"modes=normal\n" in read(man)
    assert "manifest name=svc modes=normal background=0" in mgr.manager_log()
    # An app without a manifest: the fields not given are empty, modes normal, background 0.
    r = manifest(b, "fresh", version="2")
    assert r.status == 200
    assert read(os.path.join(mgr.apps, "fresh", "manifest")) == b"desc=\nversion=2\nargs=\nmodes=normal\nbackground=0\n"


def test_manifest_refusals(mgr):
    b = admin(mgr)
    assert upload(b, "svc", body=b"x").status == 200
    man = os.path.join(mgr.apps, "svc", "manifest")
    before = read(man)
    cases = [
        ("/api/manifest", "desc=x", "bad name"),
        ("/api/manifest?name=" + "s" * 48, "desc=x", "bad name"),
        ("/api/manifest?name=svc", None, "nothing to set"),
        ("/api/manifest?name=svc", "csrf=" + b.csrf, "nothing to set"),
        ("/api/manifest?name=svc", "xdesc=1&other=2", "nothing to set"),
        ("/api/manifest?name=svc", "background=2", "background must be 0 or 1"),
        ("/api/manifest?name=svc", "desc=x&background=true", "background must be 0 or 1"),
        ("/api/manifest?name=svc", "background=", "background must be 0 or 1"),
    ]
    for path, body, text in cases:
        r = b.post(path, body) if body is not None else b.mgr.request(
            "POST", path, cookie=b.cookie, csrf=b.csrf)
        assert (r.status, err(r)) == (400, text), (path, body)
    assert read(man) == before


@pytest.mark.parametrize("rules,text", [
    ("rename@/svc/manifest.tmp-dur:1:EIO", "manifest write failed (old manifest kept)"),
    ("fsync%dir@/apps/svc:2:EIO", "manifest written but durability unconfirmed"),
    ("fsync%dir@/apps/svc:1:EIO", "app dir present but durability unconfirmed"),
])
def test_manifest_durability_outcomes(rules, text):
    mgr, faults = faulty(rules)
    try:
        b = admin(mgr)
        assert upload(b, "svc", body=b"x").status == 200
        man = os.path.join(mgr.apps, "svc", "manifest")
        with faults:
            r = manifest(b, "svc", desc="new")
        assert (r.status, err(r)) == (400, text)
        got = read(man)
        if "old manifest kept" in text:
            assert got == b"desc=\nversion=1\nargs=\n"
        if "manifest written" in text:
            assert got.startswith(b"desc=new\n")
    finally:
        mgr.cleanup()


def test_list_files_and_hidden_things(mgr):
    b = admin(mgr)
    assert listing(b) == {}
    assert b.get("/api/list").body == b"[]"
    assert upload(b, "svc", body=b"x").status == 200
    d = os.path.join(mgr.apps, "svc")
    for p in ("top.txt", "img/a.png", "sub/app", "sub/manifest", "a/b/c/d.txt"):
        assert b.post("/api/file?name=svc&path=" + p, b"1").status == 200
    # Made by hand: hidden files, a leftover temporary of an interrupted write, a link loop,
    # a link to a file, a fifth level no asset path can have.
    open(os.path.join(d, ".hidden"), "w").close()
    open(os.path.join(d, "top.txt.tmp-dur.4242.7"), "w").close()
    open(os.path.join(d, "app.tmp-dur.4242.8"), "w").close()
    os.symlink(".", os.path.join(d, "loop"))
    os.symlink("top.txt", os.path.join(d, "alias.txt"))
    os.makedirs(os.path.join(d, "a", "b", "c", "d"))
    open(os.path.join(d, "a", "b", "c", "d", "e.txt"), "w").close()
    files = listing(b)["svc"]["files"]
    assert sorted(files) == sorted(["top.txt", "img/a.png", "sub/app", "sub/manifest",
                                    "a/b/c/d.txt", "alias.txt"])


def test_list_caps_files_at_64(mgr):
    b = admin(mgr)
    assert upload(b, "svc", body=b"x").status == 200
    d = os.path.join(mgr.apps, "svc")
    os.makedirs(os.path.join(d, "s"))
    for i in range(40):
        open(os.path.join(d, "f%02d" % i), "w").close()
        open(os.path.join(d, "s", "g%02d" % i), "w").close()
    files = listing(b)["svc"]["files"]
    assert len(files) == 64 and len(set(files)) == 64


def test_list_members_and_registry_rules(mgr):
    b = admin(mgr)
    for name in ("good", "noexec", "nomani"):
        assert upload(b, name, body=b"x").status == 200
    os.chmod(os.path.join(mgr.apps, "noexec", "app"), 0o600)
    os.unlink(os.path.join(mgr.apps, "nomani", "manifest"))
    for bad in (".dot", "has space", "n" * 48):
        os.makedirs(os.path.join(mgr.apps, bad))
        with open(os.path.join(mgr.apps, bad, "app"), "w") as fh:
            fh.write("x")
        os.chmod(os.path.join(mgr.apps, bad, "app"), 0o700)
    with open(os.path.join(mgr.apps, "good", "manifest"), "w") as fh:
        fh.write('desc=say "hi"\\ \nversion=2\nargs=-a 1\nmodes=hdmi,av\nbackground=1\r\n')
    r = b.get("/api/list")
    raw = r.body.decode()
    apps = {a["name"]: a for a in json.loads(raw)}
    assert set(apps) == {"good", "nomani"}
    g = apps["good"]
    # The members the panel always read come first and in their order; supervision's follow.
    assert list(g) == ["name", "desc", "version", "args", "running", "pid", "autorun", "modes",
                       "background", "files", "restart", "state", "exit_code", "exit_signal",
                       "stopped_at"]
    assert [g[k] for k in list(g)[10:]] == ["no", "stopped", None, None, None]
    assert (g["desc"], g["version"], g["args"], g["modes"], g["background"], g["pid"], g["autorun"]) == \
        ('say "hi"\\ ', "2", "-a 1", "av,hdmi", True, 0, False)
    n = apps["nomani"]
    assert (n["desc"], n["version"], n["modes"], n["background"]) == ("", "", "normal", False)


def test_status(mgr):
    b = admin(mgr)
    upload(b, "svc", body=b"x")
    s = b.get("/api/status").json()
    assert list(s) == ["version", "apps_dir", "apps", "uptime_s", "sd", "port", "goggles_mode", "fallback"]
    assert s["fallback"] is None
    assert (s["version"], s["apps_dir"], s["apps"], s["port"]) == ("1.4.7", mgr.apps, 1, mgr.port)
    assert s["sd"] == os.path.exists("/record/sarvik")
    assert s["goggles_mode"] in ("unknown", "normal", "hdmi", "av")
    assert 0 <= s["uptime_s"] < 600


def test_status_escapes_apps_dir():
    mgr = Manager()
    try:
        mgr.apps = os.path.join(mgr.root, 'ap"ps\\x')
        os.makedirs(mgr.apps)
        mgr.start()
        b = admin(mgr)
        s = b.get("/api/status").json()
        assert s["apps_dir"] == mgr.apps
    finally:
        mgr.cleanup()


def test_log_route(mgr):
    b = admin(mgr)
    r = b.get("/api/log?name=svc")
    assert (r.status, r.body) == (200, b"(no log yet)\n")
    os.makedirs(mgr.rundir, exist_ok=True)
    data = bytes((i * 7) % 251 for i in range(10000))
    with open(os.path.join(mgr.rundir, "svc.log"), "wb") as fh:
        fh.write(data)
    r = b.get("/api/log?name=svc")
    assert r.status == 200 and r.body == data[-8192:]
    assert r.headers["content-type"] == "text/plain; charset=utf-8"
    open(os.path.join(mgr.rundir, "svc.log"), "w").close()
    r = b.get("/api/log?name=svc")
    assert (r.status, r.body) == (200, b"")
    for path in ("/api/log", "/api/log?name=a/b", "/api/log?name=a.b", "/api/log?name=..",
                 "/api/log?name=" + "s" * 48):
        r = b.get(path)
        assert (r.status, r.body) == (400, b"bad name\n"), path


def test_registry_holds_256_apps_and_drops_stale_pid_files(mgr):
    b = admin(mgr)
    for i in range(257):
        d = os.path.join(mgr.apps, "a%03d" % i)
        os.makedirs(d)
        with open(os.path.join(d, "app"), "w") as fh:
            fh.write("x")
        os.chmod(os.path.join(d, "app"), 0o700)
    os.makedirs(mgr.rundir, exist_ok=True)
    stale = {"a000": "1\n", "a001": "text\n", "a002": "0\n", "a003": "%d\n" % os.getpid()}
    for name, content in stale.items():
        with open(os.path.join(mgr.rundir, name + ".pid"), "w") as fh:
            fh.write(content)
    r = b.get("/api/list")
    apps = r.json()
    assert len(apps) == 256 and not any(a["running"] for a in apps)
    assert b.get("/api/status").json()["apps"] == 256
    listed = {a["name"] for a in apps}
    for name in stale:
        if name in listed:
            assert not os.path.exists(os.path.join(mgr.rundir, name + ".pid")), name


def test_status_reports_the_simulated_goggles():
    if not os.environ.get("SVK_RI2C_SIM_LIB"):
        pytest.skip("substitute goggles not built")
    mgr = Manager(goggles="mode=hdmi")
    try:
        mgr.start()
        b = admin(mgr)
        seen = []
        # The answer looks at the device once a second at most, so a change shows a second later.
        for state in ("mode=hdmi", "mode=av", "mode=normal", "mode=unknown", "mode=absent"):
            mgr.set_goggles(state)
            time.sleep(1.1)
            seen.append(b.get("/api/status").json()["goggles_mode"])
        assert seen == ["hdmi", "av", "normal", "unknown", "unknown"]
    finally:
        mgr.cleanup()
