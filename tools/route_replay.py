#!/usr/bin/env python3
"""Replays one fixed set of requests, error cases included, against two manager programs and
compares the raw answers byte for byte, and the manager log line for line.

    python3 tools/route_replay.py OLD_SVKMGR NEW_SVKMGR [--show]

Only what differs from run to run is masked before the comparison: session tokens, CSRF
tokens, process ids, uptime, lock-out seconds and the private root folder (with the
Content-Length of an answer whose body held one of them). Exit status 0 when both programs
answered alike. A refactoring that must not change behaviour runs this old against new.
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import harness  # noqa: E402

APP = b"#!/bin/sh\necho hello from demo\necho args: \"$@\"\nexec sleep 30\n"
ELF_NOT_ARM = b"\x7fELF\x01\x01\x01" + b"\0" * 11 + b"\x03\x00" + b"\0" * 60


def exchanges(m):
    """The fixed conversation; yields (label, raw answer)."""
    b = harness.Browser(m)
    host = "Host: 127.0.0.1:%d\r\n" % m.port

    def raw(label, data, **kw):
        return label, m.raw(data, **kw)

    def post(label, path, body=b"", **kw):
        return label, b.post(path, body, **kw).raw

    def get(label, path, **kw):
        return label, b.get(path, **kw).raw

    # Before any password exists.
    yield "page setup", b.load_page().raw
    yield post("login unconfigured", "/api/login", "password=whatever")
    yield post("setup no csrf", "/api/setup", "pw1=abcdefgh&pw2=abcdefgh", csrf="")
    yield post("setup mismatch", "/api/setup", "pw1=abcdefgh&pw2=abcdefgX")
    yield post("setup short", "/api/setup", "pw1=abc&pw2=abc")
    yield get("status before login", "/api/status")
    yield post("setup ok", "/api/setup", "pw1=correct+horse+42&pw2=correct+horse+42")
    c = harness.cookie_of(harness.Response(_last[0]))
    b.cookie = c or b.cookie
    b.load_page()
    yield post("setup again", "/api/setup", "pw1=abcdefgh&pw2=abcdefgh")
    yield "page app", b.load_page().raw

    # Reading routes.
    yield get("status", "/api/status")
    yield get("list empty", "/api/list")
    yield get("log bad name", "/api/log?name=../x")
    yield get("log none yet", "/api/log?name=demo")

    # App upload, files, manifest.
    yield post("upload no csrf", "/api/upload?name=demo", APP, csrf="")
    yield post("upload bad name", "/api/upload?name=de/mo", APP)
    yield post("upload long name", "/api/upload?name=" + "a" * 48, APP)
    yield post("upload empty", "/api/upload?name=demo", b"")
    yield post("upload ok", "/api/upload?name=demo", APP)
    yield post("upload second", "/api/upload?name=other", APP)
    yield post("file ok", "/api/file?name=demo&path=www/index.html", b"<p>hi</p>")
    yield post("file deep", "/api/file?name=demo&path=a/b/c/d/e", b"x")
    yield post("file dots", "/api/file?name=demo&path=../evil", b"x")
    yield post("file reserved", "/api/file?name=demo&path=manifest", b"x")
    yield post("file bad char", "/api/file?name=demo&path=a%20b", b"x")
    yield post("file delete", "/api/file?name=demo&path=www/index.html&op=delete")
    yield post("file delete missing", "/api/file?name=demo&path=nope&op=delete")
    yield post("file keep", "/api/file?name=demo&path=data/x.bin", b"\x00\x01")
    yield post("manifest nothing", "/api/manifest?name=demo", b"")
    yield post("manifest unknown", "/api/manifest?name=demo", b"colour=red")
    yield post("manifest bg bad", "/api/manifest?name=demo", b"background=2")
    yield post("manifest ok", "/api/manifest?name=demo",
               b"desc=Demo+%22app%22%01&version=2&args=-v+%3Bx&modes=normal,av&background=1")
    yield post("manifest bad name", "/api/manifest?name=", b"desc=x")
    yield post("autorun bad on", "/api/autorun?name=demo&on=yes")
    yield post("autorun no app", "/api/autorun?name=ghost&on=1")
    yield post("autorun on", "/api/autorun?name=demo&on=1")
    yield post("autorun off", "/api/autorun?name=demo&on=false")
    yield get("list two apps", "/api/list")

    # Processes.
    yield post("start no app", "/api/start?name=ghost")
    yield post("start bad name", "/api/start?name=a.b")
    yield post("start ok", "/api/start?name=demo&args=one+two%3Bthree")
    yield post("start again", "/api/start?name=demo")
    deadline = time.time() + 5
    while time.time() < deadline and b"args:" not in b.get("/api/log?name=demo").body:
        time.sleep(0.05)
    yield get("log running", "/api/log?name=demo")
    yield get("list running", "/api/list")
    yield post("stop ok", "/api/stop?name=demo")
    yield post("stop not running", "/api/stop?name=demo")
    yield post("stop no app", "/api/stop?name=ghost")

    # Self-update refusals (nothing is installed).
    yield post("selfupdate empty", "/api/selfupdate?sha256=00")
    yield post("selfupdate not elf", "/api/selfupdate?sha256=00", b"hello")
    yield post("selfupdate not arm", "/api/selfupdate?sha256=00", ELF_NOT_ARM)
    yield post("selfupdate rollback", "/api/selfupdate?op=rollback")

    # Gates, unknown routes, method prefixes.
    yield post("unknown post", "/api/nothing")
    yield get("unknown get", "/api/nothing")
    yield post("csrf wrong", "/api/start?name=demo", csrf="00" * 32)
    yield post("csrf form wins", "/api/stop?name=demo", "csrf=" + "11" * 32)
    yield raw("method prefix", ("GETX /api/status HTTP/1.0\r\n%sCookie: svk_session=%s\r\n\r\n"
                                % (host, b.cookie)).encode())
    yield raw("method other", ("PUT /api/status HTTP/1.0\r\n%s\r\n" % host).encode())
    anon = harness.Browser(m)
    yield "anon status", anon.get("/api/status").raw
    yield "anon unknown", anon.get("/nothing").raw
    yield "anon post", anon.post("/api/start?name=demo").raw

    # Password change.
    yield post("password wrong", "/api/password", "current=nope&new=abcdefghij")
    yield post("password policy", "/api/password", "current=correct+horse+42&new=short")
    yield post("password ok", "/api/password", "current=correct+horse+42&new=battery+staple+9")

    # Reader refusals.
    yield raw("chunked", ("POST /api/login HTTP/1.0\r\n%sTransfer-Encoding: chunked\r\n\r\n" % host).encode())
    yield raw("too large small route",
              ("POST /api/login HTTP/1.0\r\n%sContent-Length: 16385\r\n\r\n" % host).encode())
    yield raw("small route at limit",
              ("POST /api/nothing HTTP/1.0\r\n%sContent-Length: 16384\r\n\r\n" % host).encode()
              + b"x" * 16384)
    yield raw("prefix of a long route",
              ("POST /api/uploadX HTTP/1.0\r\n%sContent-Length: 20000\r\n\r\n" % host).encode()
              + b"x" * 20000)
    yield raw("too large long route",
              ("POST /api/upload?name=x HTTP/1.0\r\n%sContent-Length: 33554433\r\n\r\n" % host).encode())
    yield raw("uri too long", ("GET /%s HTTP/1.0\r\n%s\r\n" % ("a" * 400, host)).encode())
    yield raw("bad host", b"GET / HTTP/1.0\r\nHost: evil.example\r\n\r\n")
    yield raw("short body", ("POST /api/login HTTP/1.0\r\n%sContent-Length: 50\r\n\r\nabc" % host).encode(),
              shut=True)
    yield raw("no blank line", b"GET / HTTP/1.0\r\nHost: x", shut=True)
    yield raw("one token", b"GET\r\n\r\n")

    # Logout, login, lock-out.
    yield post("logout", "/api/logout")
    yield get("status after logout", "/api/status")
    b2 = harness.Browser(m)
    b2.load_page()
    yield "login no csrf", b2.post("/api/login", "password=x", csrf="").raw
    for i in range(5):
        yield "login wrong %d" % i, b2.post("/api/login", "password=wrong").raw
    yield "login locked", b2.post("/api/login", "password=battery+staple+9").raw


_last = [b""]


def record(binary):
    harness.BIN = binary
    out = []
    with harness.Manager() as m:
        root = m.root
        gen = exchanges(m)
        for label, answer in gen:
            _last[0] = answer
            out.append((label, answer))
        log = m.manager_log()
    return out, log, root


MASKS = [
    (rb"svk_session=[0-9a-f]{64}", b"svk_session=TOKEN"),
    (rb'name="svk-csrf" content="[0-9a-f]{64}"', b'name="svk-csrf" content="CSRF"'),
    (rb'"pid":[0-9]+', b'"pid":PID'),
    (rb'"uptime_s":[0-9]+', b'"uptime_s":UP'),
    (rb'"retry":[0-9]+', b'"retry":N'),
    (rb'"port":[0-9]+', b'"port":PORT'),
]


def mask(answer, root):
    head, sep, body = answer.partition(b"\r\n\r\n")
    new_body = body.replace(root.encode(), b"ROOT")
    for pat, rep in MASKS:
        new_body = re.sub(pat, rep, new_body)
        head = re.sub(pat, rep, head)
    if new_body != body:
        head = re.sub(rb"Content-Length: [0-9]+", b"Content-Length: MASKED", head)
    return head + sep + new_body


def mask_log(lines, root):
    return [re.sub(r"pid[ =][0-9]+", "pid=PID", l.replace(root, "ROOT")) for l in lines]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 2:
        print(__doc__)
        return 2
    runs = [record(os.path.abspath(a)) for a in args]
    bad = 0
    (ea, la, ra), (eb, lb, rb) = runs
    if [l for l, _ in ea] != [l for l, _ in eb]:
        print("the two runs did not make the same exchanges")
        return 1
    for (label, a), (_, b) in zip(ea, eb):
        ma, mb = mask(a, ra), mask(b, rb)
        if ma != mb:
            bad += 1
            print("DIFFERS: %s\n  old: %r\n  new: %r" % (label, ma[:600], mb[:600]))
        elif "--show" in sys.argv:
            print("%-24s %r" % (label, ma.split(b"\r\n", 1)[0]))
    if mask_log(la, ra) != mask_log(lb, rb):
        bad += 1
        print("DIFFERS: manager log\n  old: %r\n  new: %r" % (mask_log(la, ra), mask_log(lb, rb)))
    print("%d exchanges, %d log lines, %d differences" % (len(ea), len(la), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
