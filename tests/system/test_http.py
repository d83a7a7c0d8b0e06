"""Bad requests against the real manager: each gets its answer or the silent close, and the
next connection is served normally."""
import os
import shutil
import socket
import subprocess

import pytest

from harness import Response, admin, read_to_end


def assert_refusal(raw, text):
    """The reader's refusal: a whole 400 answer with the text as its plain-text body. The fixed
    header set every answer carries is the writers' own, checked byte for byte in their unit
    test; here only what makes this answer a refusal."""
    r = Response(raw)
    assert r.status_line == "HTTP/1.0 400 Bad Request", raw[:300]
    assert r.headers.get("content-type") == "text/plain; charset=utf-8", r.header_lines
    assert r.headers.get("content-length") == str(len(text.encode())), r.header_lines
    assert r.headers.get("connection") == "close", r.header_lines
    assert r.body == text.encode()


def still_serving(mgr):
    r = mgr.get("/api/status")
    assert r.status_line.startswith("HTTP/1.0 "), r
    assert mgr.proc.poll() is None


def not_refused_by_reader(raw):
    r = Response(raw)
    assert r.status_line.startswith("HTTP/1.0 "), raw[:200]
    assert r.status != 400, r


LONG_URL = "/" + "a" * 319


@pytest.mark.parametrize("data,shut,answer", [
    # no answer at all
    (b"", True, None),
    (b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n", True, None),
    (b"GET\r\n\r\n", False, None),
    (b"\r\n\r\n", False, None),
    (b"GET / HTTP/1.0\r\nX: " + b"a" * 16400, False, None),
    (b"GET / HTTP/1.0\r\nX: " + b"a" * 16362 + b"\r\n\r\n", False, None),
    # refusals
    (("GET %s HTTP/1.0\r\n\r\n" % LONG_URL).encode(), False, "uri too long\n"),
    (b"GET / HTTP/1.0\r\nHost: rebind.example.com:8080\r\n\r\n", False, "bad host\n"),
    (b"GET / HTTP/1.0\r\nhost: 127.0.0.1.nip.io\r\n\r\n", False, "bad host\n"),
    (b"POST /api/upload?name=a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     False, "chunked bodies not supported\n"),
    (b"POST /api/login HTTP/1.0\r\ntransfer-encoding: identity\r\nContent-Length: 1\r\n\r\nx",
     False, "chunked bodies not supported\n"),
    (b"POST /api/login HTTP/1.0\r\nContent-Length: 16385\r\n\r\n", False, "body too large\n"),
    (b"POST /api/upload?name=a HTTP/1.0\r\nContent-Length: 33554433\r\n\r\n", False, "body too large\n"),
    (b"POST /api/file HTTP/1.0\r\ncontent-length: 99999999999999999999\r\n\r\n", False, "body too large\n"),
    (b"POST /api/login HTTP/1.0\r\nContent-Length: 100\r\n\r\n" + b"x" * 99, True,
     "incomplete body\n"),
    (b"POST /api/login HTTP/1.0\r\nContent-Length: 10\r\n\r\n", True, "incomplete body\n"),
], ids=["nothing", "closed-before-blank-line", "one-token", "empty-request-line", "header-overflow",
        "blank-line-past-limit", "uri-too-long", "bad-host", "bad-host-lower-case-name", "chunked",
        "transfer-encoding-any-value", "too-large-small-path", "too-large-upload",
        "too-large-huge-number", "short-body", "header-only-body"])
def test_bad_request_answers(mgr, data, shut, answer):
    got = mgr.raw(data, shut=shut)
    if answer is None:
        assert got == b""
    else:
        assert_refusal(got, answer)
    still_serving(mgr)


@pytest.mark.parametrize("data", [
    b"GET / HTTP/1.0\r\n\r\n",
    ("GET /%s HTTP/1.0\r\n\r\n" % ("a" * 318)).encode(),
    b"GET /api/status HTTP/1.0\r\nHost: localhost:8080\r\n\r\n",
    b"GET /api/status HTTP/1.0\r\nHost: 192.168.42.1\r\n\r\n",
    # Header names appear only as text here: none of them counts.
    b"GET /x?Transfer-Encoding:chunked HTTP/1.0\r\nX-Note: Host: evil.example\r\n\r\n",
    b"POST /api/login HTTP/1.0\r\nX-Length: Content-Length: 99999\r\n\r\n",
    b"POST /api/login HTTP/1.0\r\nContent-Length: 16384\r\n\r\n" + b"p=" + b"x" * 16382,
    # A header block that fills the buffer exactly.
    b"GET / HTTP/1.0\r\nX: " + b"a" * 16361 + b"\r\n\r\n",
])
def test_accepted_requests_reach_the_dispatcher(mgr, data):
    not_refused_by_reader(mgr.raw(data))


def test_long_body_path_takes_exactly_32_mib(mgr):
    body = b"\x7fELF" + b"\0" * (33554432 - 4)
    head = b"POST /api/upload?name=big HTTP/1.0\r\nContent-Length: 33554432\r\n\r\n"
    not_refused_by_reader(mgr.raw(head + body, timeout=60))
    still_serving(mgr)


def test_client_that_keeps_its_side_open_gets_its_answer(mgr):
    # No half-close: the manager must answer once the announced body is in, not wait for more.
    s = socket.create_connection(("127.0.0.1", mgr.port), timeout=10)
    try:
        s.sendall(b"POST /api/login HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc")
        first = s.recv(65536)
        assert first.startswith(b"HTTP/1.0 "), first
    finally:
        s.close()


def test_request_split_into_small_pieces(mgr):
    b = admin(mgr)
    s = socket.create_connection(("127.0.0.1", mgr.port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # Signed in, so that the upload passes the gates and its body is read.
    data = (b"POST /api/upload?name=a HTTP/1.0\r\nContent-Length: 40\r\nCookie: svk_session=%s\r\n"
            b"X-SVK-CSRF: %s\r\n\r\n" % (b.cookie.encode(), b.csrf.encode())) + b"y" * 39
    try:
        for i in range(0, len(data), 7):
            s.sendall(data[i:i + 7])
        s.shutdown(socket.SHUT_WR)
        got = read_to_end(s)
    finally:
        s.close()
    # One byte short, however it was cut up on the way; nothing of it is stored.
    assert_refusal(got, "incomplete body\n")
    assert not os.path.exists(os.path.join(mgr.apps, "a", "app"))


def test_refused_upload_still_being_sent_gets_the_whole_answer(mgr):
    # The refusal goes out while the body is still coming. The client sends on as an ordinary
    # HTTP client does (a send that fails ends its request as a network error), so the
    # connection must not be reset under it: it finishes sending, then reads the whole answer
    # and an orderly end.
    s = socket.create_connection(("127.0.0.1", mgr.port), timeout=30)
    size = 40 * 1024 * 1024
    try:
        s.sendall(b"POST /api/upload?name=big HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % size)
        s.sendall(b"\0" * size)
        got = read_to_end(s)
    finally:
        s.close()
    assert_refusal(got, "body too large\n")
    still_serving(mgr)


CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


@pytest.mark.parametrize("version, expect, length, first", [
    # An HTTP/1.1 client that holds its body back is told to go on before anything is read.
    ("HTTP/1.1", "100-continue", 5, "continue"),
    ("HTTP/1.1", "100-Continue", 5, "continue"),
    # An HTTP/1.0 client may not be sent an interim answer; it sends its body anyway.
    ("HTTP/1.0", "100-continue", 5, None),
    # Other expectations change nothing.
    ("HTTP/1.1", "something-else", 5, None),
    # A body the reader refuses is refused at once, without inviting it.
    ("HTTP/1.1", "100-continue", 33554433, "body too large\n"),
])
def test_expect_continue(mgr, version, expect, length, first):
    # Signed in: a request without a session is refused from its header, never invited.
    b = admin(mgr)
    s = socket.create_connection(("127.0.0.1", mgr.port), timeout=10)
    try:
        s.sendall(b"POST /api/upload?name=a %s\r\nHost: 127.0.0.1\r\nExpect: %s\r\n"
                  b"Cookie: svk_session=%s\r\nX-SVK-CSRF: %s\r\n"
                  b"Content-Length: %d\r\n\r\n" % (version.encode(), expect.encode(),
                                                   b.cookie.encode(), b.csrf.encode(), length))
        if first is None:
            s.settimeout(0.5)
            with pytest.raises(socket.timeout):
                s.recv(65536)
            s.settimeout(10)
        elif first == "continue":
            got = b""
            while len(got) < len(CONTINUE):
                b = s.recv(len(CONTINUE) - len(got))
                if not b:
                    break
                got += b
            assert got == CONTINUE
        else:
            assert_refusal(read_to_end(s), first)
            return
        s.sendall(b"hello")
        r = Response(read_to_end(s))
    finally:
        s.close()
    # The body reached its route as any other.
    assert (r.status_line, r.body) == ("HTTP/1.0 200 OK", b'{"ok":true}')


@pytest.mark.skipif(not shutil.which("curl"), reason="needs curl (scripts/deps.sh installs it)")
def test_curl_upload_with_its_default_expect_goes_on_at_once(mgr, tmp_path):
    # curl asks "Expect: 100-continue" for a large body and waits for the interim answer for
    # as long as --expect100-timeout says before it sends the body anyway; with a long wait
    # set, only the manager's answer lets the upload finish in time.
    b = admin(mgr)
    app = tmp_path / "app"
    app.write_bytes(b"\x7fELF" + os.urandom(2 * 1024 * 1024))
    r = subprocess.run(
        ["curl", "-sS", "-v", "--expect100-timeout", "120", "--max-time", "60",
         "-H", "Cookie: svk_session=" + b.cookie, "-H", "X-SVK-CSRF: " + b.csrf,
         "--data-binary", "@" + str(app), "http://127.0.0.1:%d/api/upload?name=big" % mgr.port],
        capture_output=True, text=True, timeout=90)
    assert (r.returncode, r.stdout) == (0, '{"ok":true}'), r.stderr
    assert "> Expect: 100-continue" in r.stderr and "< HTTP/1.1 100 Continue" in r.stderr
    with open(os.path.join(mgr.apps, "big", "app"), "rb") as f:
        assert f.read() == app.read_bytes()
