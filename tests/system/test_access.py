"""Sessions, the panel password and the login throttle, against the real binary."""
import hashlib
import os
import re
import stat
from urllib.parse import urlencode

import pytest

from harness import FAULT_LIB, PASSWORD, Browser, Manager, admin, cookie_of, fault_env, page_csrf, page_mode

AUTH_RE = re.compile(r"# SARVIK manager auth v1 \(managed file\)\n"
                     r"scheme=pbkdf2-hmac-sha256\n"
                     r"iter=50000\n"
                     r"salt=([0-9a-f]{32})\n"
                     r"hash=([0-9a-f]{64})\n\Z")


def auth_file(mgr):
    return os.path.join(mgr.data, "auth")


def check_auth_file(mgr, password):
    """The file is exactly the five managed lines, private, and holds this password's hash."""
    path = auth_file(mgr)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path) as f:
        text = f.read()
    m = AUTH_RE.match(text)
    assert m, text
    want = hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(m.group(1)), 50000)
    assert m.group(2) == want.hex()
    return text


def write_auth(path, password, iterations, salt=b"0123456789abcdef", upper=False):
    h = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations).hex()
    s = salt.hex()
    if upper:
        h, s = h.upper(), s.upper()
    with open(path, "w") as f:
        f.write("# written by hand\nscheme=pbkdf2-hmac-sha256\niter=%d\nsalt=%s\nhash=%s\n" % (iterations, s, h))


def test_page_gives_a_session_once(mgr):
    assert mgr.stdout_lines[1].endswith("auth=NOT configured (setup required)")
    r = mgr.get("/")
    assert r.status == 200
    assert r.headers["content-type"] == "text/html; charset=utf-8"
    assert page_mode(r) == "setup"
    cookie, csrf = cookie_of(r), page_csrf(r)
    assert re.fullmatch(r"[0-9a-f]{64}", cookie) and re.fullmatch(r"[0-9a-f]{64}", csrf)
    assert "__SVK_" not in r.text
    set_cookie = [l for l in r.header_lines if l.lower().startswith("set-cookie:")]
    assert set_cookie == ["Set-Cookie: svk_session=%s; Path=/; HttpOnly; SameSite=Strict" % cookie]
    assert int(r.headers["content-length"]) == len(r.body)
    again = mgr.get("/?reload=1", cookie=cookie)
    assert cookie_of(again) is None and page_csrf(again) == csrf
    # Under its own name only: a look-alike cookie does not carry the session.
    other = mgr.get("/", headers={"Cookie": "xsvk_session=" + cookie})
    assert cookie_of(other) not in (None, cookie)
    listed = mgr.get("/", headers={"Cookie": "theme=dark; svk_session=" + cookie})
    assert cookie_of(listed) is None and page_csrf(listed) == csrf


def test_whole_flow(mgr):
    b = Browser(mgr)
    b.load_page()
    old_cookie, old_csrf = b.cookie, b.csrf
    bad = mgr.post("/api/setup", urlencode({"pw1": "short", "pw2": "short"}), cookie=b.cookie, csrf=b.csrf)
    assert (bad.status, bad.json()) == (400, {"error": "passwords must match, 8-72 printable characters"})
    r = b.setup(PASSWORD)
    assert (r.status, r.body) == (200, b'{"ok":true}')
    assert b.cookie != old_cookie and b.csrf != old_csrf
    assert page_mode(b.load_page()) == "app"
    first = check_auth_file(mgr, PASSWORD)
    assert "password configured ip=127.0.0.1" in mgr.manager_log()

    # The cookie and token held before the setup are dead.
    assert mgr.post("/api/password", "", cookie=old_cookie, csrf=old_csrf).status == 401
    assert mgr.post("/api/password", "", cookie=b.cookie, csrf=old_csrf).status == 403
    r = mgr.post("/api/setup", urlencode({"pw1": "another one", "pw2": "another one"}),
                 cookie=b.cookie, csrf=b.csrf)
    assert (r.status, r.json()) == (403, {"error": "already configured"})

    # Password change: wrong current, bad new, then a good one; every other session is signed out.
    second = Browser(mgr)
    assert second.login(PASSWORD).status == 200
    r = b.post("/api/password", urlencode({"current": "nope nope", "new": "whatever 123"}))
    assert (r.status, r.json()) == (401, {"error": "wrong current password"})
    r = b.post("/api/password", urlencode({"current": PASSWORD, "new": "short"}))
    assert (r.status, r.json()) == (400, {"error": "new password must be 8-72 printable characters"})
    r = b.post("/api/password", urlencode({"csrf": b.csrf, "current": PASSWORD, "new": "new secret 99"}), csrf="")
    assert (r.status, r.body) == (200, b'{"ok":true}')
    assert "password changed" in mgr.manager_log()
    assert check_auth_file(mgr, "new secret 99") != first
    assert page_mode(second.load_page()) == "login"
    assert page_mode(b.load_page()) == "app"

    # Sign out: the cookie is cleared and the session is gone.
    r = b.post("/api/logout")
    assert (r.status, r.body) == (200, b'{"ok":true}')
    assert "Set-Cookie: svk_session=; Path=/; Max-Age=0" in r.header_lines
    assert page_mode(mgr.get("/", cookie=b.cookie)) == "login"

    # The new password survives a restart; the old one is refused and logged.
    mgr.stop()
    mgr.start()
    assert mgr.stdout_lines[1].endswith("auth=configured")
    c = Browser(mgr)
    r = c.login(PASSWORD)
    assert (r.status, r.json()) == (401, {"error": "wrong password"})
    assert cookie_of(r) is None
    assert "login fail ip=127.0.0.1" in mgr.manager_log()
    assert c.login("new secret 99").status == 200
    assert "login ok ip=127.0.0.1" in mgr.manager_log()
    assert page_mode(c.load_page()) == "app"


@pytest.mark.parametrize("iterations,upper", [(1000, False), (1234, True), (60000, False)])
def test_hand_written_auth_file_lets_its_password_in(fresh, iterations, upper):
    write_auth(auth_file(fresh), "hand made pw", iterations, upper=upper)
    fresh.start()
    assert fresh.stdout_lines[1].endswith("auth=configured")
    b = Browser(fresh)
    assert page_mode(b.load_page()) == "login"
    assert b.login("hand made pw").status == 200
    assert page_mode(b.load_page()) == "app"


def good_auth_text(password):
    salt = bytes(range(16))
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 50000)
    return ("# SARVIK manager auth v1 (managed file)\nscheme=pbkdf2-hmac-sha256\niter=50000\n"
            "salt=%s\nhash=%s\n" % (salt.hex(), digest.hex()))


# What a power cut, a card error or a hand edit leaves of an auth file.
DAMAGED = [
    ("empty", lambda: ""),
    ("cut-before-hash", lambda: good_auth_text("hand made pw")[:-70]),
    ("short-salt", lambda: good_auth_text("hand made pw").replace("salt=000102", "salt=0102")),
    ("too-few-iterations", lambda: good_auth_text("hand made pw").replace("iter=50000", "iter=999")),
    ("zeros", lambda: "\0" * 512),
]


@pytest.mark.parametrize("kind,text", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_damaged_auth_file_keeps_the_panel_locked(fresh, kind, text):
    path = auth_file(fresh)
    with open(path, "w") as f:
        f.write(text())
    before = open(path, "rb").read()
    fresh.start()
    assert fresh.stdout_lines[1].endswith(
        "auth=DAMAGED (delete the auth file from the SD card to reset the password)")
    assert ("auth file damaged; setup stays closed until %s is deleted from the SD card" % path
            in fresh.manager_log())
    b = Browser(fresh)
    page = b.load_page()
    assert page_mode(page) == "damaged"
    assert '<section id="sec-damaged"' in page.text
    refusal = {"error": "password file damaged \u2014 delete %s from the SD card to reset the "
                        "password" % path}
    # Neither a new password nor any password at all gets in.
    r = b.setup("a brand new pw")
    assert (r.status, r.json()) == (403, refusal) and cookie_of(r) is None
    r = b.login("hand made pw")
    assert (r.status, r.json()) == (403, refusal) and cookie_of(r) is None
    assert open(path, "rb").read() == before

    # Deleting the file from the card is the way back to setup.
    fresh.stop()
    os.unlink(path)
    fresh.start()
    assert fresh.stdout_lines[1].endswith("auth=NOT configured (setup required)")
    assert Browser(fresh).setup(PASSWORD).status == 200
    check_auth_file(fresh, PASSWORD)


def test_five_wrong_passwords_lock_the_address(mgr):
    admin(mgr)
    b = Browser(mgr)
    for _ in range(5):
        assert b.login("wrong password").status == 401
    r = b.login(PASSWORD)
    assert r.status == 429 and r.status_line == "HTTP/1.0 429 Too Many Requests"
    body = r.json()
    assert body["error"] == "locked" and 0 < body["retry"] <= 60
    assert "throttle lock ip=127.0.0.1" in mgr.manager_log()
    assert page_mode(b.load_page()) == "login"


def test_burst_of_strangers_does_not_sign_out_the_administrator(mgr):
    b = admin(mgr)
    for _ in range(20):
        assert mgr.get("/").status == 200
    r = b.get("/")
    assert page_mode(r) == "app" and cookie_of(r) is None


@pytest.mark.parametrize("host", ["evil.example", "rebind.example:%d", "127.0.0.1.nip.io"])
def test_foreign_host_is_refused_without_a_session(mgr, host):
    r = mgr.get("/", headers={"Host": host % mgr.port if "%d" in host else host})
    assert (r.status, r.body) == (400, b"bad host\n")
    assert cookie_of(r) is None


def test_gates_without_session(mgr):
    admin(mgr)
    r = mgr.get("/api/status")
    assert (r.status, r.json()) == (401, {"error": "unauthorized"})
    assert cookie_of(r) is None
    r = mgr.post("/api/logout")
    assert r.status == 200 and "Set-Cookie: svk_session=; Path=/; Max-Age=0" in r.header_lines


@pytest.mark.skipif(not FAULT_LIB, reason="needs the fault injector (run through ctest)")
def test_auth_file_write_failures_are_reported():
    # Directory flushes under the data directory: the first (before the write) works, every one
    # after it fails, so the setup lands unconfirmed and the later change cannot start.
    rules = "fsync%dir@/data:2:EIO:*"
    with Manager(env=fault_env(rules)) as mgr:
        b = Browser(mgr)
        b.load_page()
        old_cookie = b.cookie
        r = mgr.post("/api/setup", urlencode({"pw1": PASSWORD, "pw2": PASSWORD}), cookie=b.cookie, csrf=b.csrf)
        assert r.status == 500 and r.status_line == "HTTP/1.0 500 Error"
        assert r.json() == {"error": "auth written but durability unconfirmed \u2014 the NEW password is "
                                     "active; repeat setup to confirm it"}
        # The new password is active and the session signed in with a new cookie.
        b.cookie = cookie_of(r)
        assert b.cookie not in (None, old_cookie)
        assert page_mode(b.load_page()) == "app"
        assert "password configured (durability UNCONFIRMED) ip=127.0.0.1" in mgr.manager_log()
        written = check_auth_file(mgr, PASSWORD)

        r = b.post("/api/password", urlencode({"current": PASSWORD, "new": "never stored 1"}))
        assert (r.status, r.json()) == (500, {"error": "cannot write auth file"})
        with open(auth_file(mgr)) as f:
            assert f.read() == written
        assert Browser(mgr).login(PASSWORD).status == 200
        assert Browser(mgr).login("never stored 1").status == 401
