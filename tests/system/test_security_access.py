"""Attacks on the panel's access control from outside, against the real binary: guessing from
many addresses, session churn, sessions that outlive a password change, and framing.

Every address of 127.0.0.0/8 is this machine, so one test plays many clients by choosing the
source address of each connection."""
from urllib.parse import urlencode

import pytest

from harness import PASSWORD, Browser, admin, cookie_of, page_mode

# What a whole minute of failed sign-ins may add up to, whatever the number of addresses.
BUDGET_PER_MINUTE = 15


def addr(i):
    return "127.0.0.%d" % i


def guess(mgr, source, password="not the password"):
    """One sign-in attempt from a fresh page, as a script on another machine would make it."""
    b = Browser(mgr, source=source)
    return b.login(password)


def locked(r):
    return r.status == 429 and r.json()["error"] == "locked" and 0 < r.json()["retry"] <= 60


def test_many_addresses_cannot_outrun_the_throttle(mgr):
    admin(mgr, PASSWORD)
    # A locked address stays locked however many other addresses fail after it.
    for _ in range(5):
        assert guess(mgr, addr(2)).status == 401
    assert locked(guess(mgr, addr(2)))

    answers = [guess(mgr, addr(10 + i % 40)).status for i in range(120)]
    wrong = answers.count(401)
    assert set(answers) <= {401, 429}
    assert 5 + wrong <= BUDGET_PER_MINUTE, answers
    assert locked(guess(mgr, addr(2), PASSWORD))
    assert "throttle lock ip=127.0.0.2" in mgr.manager_log()
    # Refused attempts were not even tried: none of them is logged as a failure.
    assert mgr.manager_log().count("login fail ip=127.0.0.2") == 5


def test_administrator_signs_in_from_a_clean_address_while_others_guess(mgr):
    admin(mgr, PASSWORD)
    # Three addresses guess until each is refused: together they spend the shared budget.
    wrong = 0
    for src in (10, 11, 12):
        for _ in range(10):
            r = guess(mgr, addr(src))
            if r.status == 429:
                break
            assert r.status == 401
            wrong += 1
        assert locked(r)
    # An address that has not failed still gets in with the right password...
    r = guess(mgr, addr(3), PASSWORD)
    assert (r.status, r.json()) == (200, {"ok": True})
    # ...while an address that has failed is refused even with it.
    assert locked(guess(mgr, addr(11), PASSWORD))
    # Fresh addresses draw on the clean addresses' share too, so once it is spent guessing
    # stops for everyone: the bound holds whatever the number of addresses.
    for k in range(60, 100):
        r = guess(mgr, addr(k))
        if r.status == 429:
            break
        wrong += 1
    else:
        pytest.fail("fresh addresses could guess without bound")
    assert wrong <= BUDGET_PER_MINUTE
    assert locked(guess(mgr, addr(5), PASSWORD))


def test_cookieless_requests_cannot_push_out_a_sign_in_in_progress(mgr):
    admin(mgr, PASSWORD)
    cases = [
        # (who floods, from how many addresses, requests from each)
        ("one address", [20], 40),
        ("several addresses", list(range(20, 28)), 6),
    ]
    for label, sources, per_source in cases:
        user = Browser(mgr, source=addr(2))
        assert page_mode(user.load_page()) == "login"
        for _ in range(per_source):
            for src in sources:
                assert mgr.get("/", source=addr(src)).status == 200
                mgr.post("/api/login", urlencode({"password": "x"}), source=addr(src))
        r = mgr.post("/api/login", urlencode({"password": PASSWORD}), cookie=user.cookie, csrf=user.csrf,
                     source=addr(2))
        assert (r.status, r.json()) == (200, {"ok": True}), label


def test_an_address_gives_up_its_own_anonymous_sessions_first(mgr):
    other = Browser(mgr, source=addr(3))
    other.load_page()
    mine = Browser(mgr, source=addr(4))
    mine.load_page()
    for _ in range(8):
        mgr.get("/", source=addr(4))
    # The flooding address lost its own oldest page; the other address kept its own.
    assert cookie_of(mgr.get("/", cookie=mine.cookie, source=addr(4))) not in (None, mine.cookie)
    assert cookie_of(mgr.get("/", cookie=other.cookie, source=addr(3))) is None


def test_password_change_ends_every_other_session(mgr):
    changer = admin(mgr, PASSWORD)
    same_address = Browser(mgr)
    assert same_address.login(PASSWORD).status == 200
    elsewhere = Browser(mgr, source=addr(7))
    assert elsewhere.login(PASSWORD).status == 200
    pending = Browser(mgr, source=addr(8))
    pending.load_page()

    r = changer.post("/api/password", urlencode({"current": PASSWORD, "new": "brand new secret"}))
    assert (r.status, r.json()) == (200, {"ok": True})

    assert changer.get("/api/status").status == 200
    assert page_mode(changer.load_page()) == "app"
    for b in (same_address, elsewhere):
        assert (b.get("/api/status").status, b.get("/api/status").json()) == (401, {"error": "unauthorized"})
        assert page_mode(b.load_page()) == "login"
    # Signing in again takes the new password.
    assert same_address.login(PASSWORD).status == 401
    assert same_address.login("brand new secret").status == 200


CSP_NEEDS = ["default-src 'none'", "script-src 'unsafe-inline'", "style-src 'unsafe-inline'",
             "frame-ancestors 'none'", "base-uri 'none'"]


@pytest.mark.parametrize("method,path,signed_in,status", [
    ("GET", "/", False, 200),
    ("GET", "/", True, 200),
    ("GET", "/api/status", False, 401),
    ("GET", "/api/list", True, 200),
    ("GET", "/nowhere", True, 404),
    ("POST", "/api/logout", False, 200),
])
def test_no_answer_can_be_framed(mgr, method, path, signed_in, status):
    b = admin(mgr) if signed_in else Browser(mgr)
    r = b.get(path) if method == "GET" else b.post(path)
    assert r.status == status
    assert r.headers.get("x-frame-options") == "DENY"
    csp = [d.strip() for d in r.headers.get("content-security-policy", "").split(";")]
    for need in CSP_NEEDS:
        assert need in csp, csp
    # Nothing the page does not need: no script from elsewhere, no eval.
    assert not any("unsafe-eval" in d for d in csp)
    script = next(d for d in csp if d.startswith("script-src"))
    assert script == "script-src 'unsafe-inline'"
    # The other headers of every answer are all still there.
    for h in ("cache-control", "referrer-policy", "x-content-type-options", "content-length"):
        assert h in r.headers
