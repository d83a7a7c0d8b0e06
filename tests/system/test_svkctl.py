"""The command-line client against the real manager: sign-in, a whole push/start/logs/stop
loop, and the manager's own error texts reaching the terminal."""
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading

import pytest

from harness import SOURCE_DIR, compile_c
from apps_kit import wait_for

SVKCTL = os.path.join(SOURCE_DIR, "tools", "svkctl")
PASSWORD = "correct horse 42"

# Prints its arguments and a few lines over a second, then ends, or stays with "stay".
TALKER = r"""
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char **argv) {
    int stay = 0;
    for (int i = 1; i < argc; i++) {
        printf("arg=%s\n", argv[i]);
        stay |= !strcmp(argv[i], "stay");
    }
    for (int i = 0; i < 3; i++) { printf("tick %d\n", i); fflush(stdout); usleep(300000); }
    printf("bye\n");
    fflush(stdout);
    while (stay) pause();
    return 0;
}
"""


def ctl(mgr, *args, password=None, session=None, address=None):
    env = dict(os.environ)
    env.pop("SVK_PASSWORD", None)
    if password is not None:
        env["SVK_PASSWORD"] = password
    env["SVKCTL_SESSION"] = session or os.path.join(mgr.root, "svkctl.session")
    addr = address or "http://127.0.0.1:%d" % mgr.port
    return subprocess.run([sys.executable, SVKCTL, "-a", addr] + list(args), env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


@pytest.fixture
def app_dir(mgr):
    """A folder laid out like a package: the binary, the manifest and assets in two levels."""
    d = os.path.join(mgr.root, "src", "talker")
    os.makedirs(os.path.join(d, "img"))
    compile_c(TALKER, os.path.join(d, "talker.app"))
    os.unlink(os.path.join(d, "talker.app.c"))
    with open(os.path.join(d, "manifest"), "w") as f:
        f.write("desc = Says hello\nversion=2.1\nargs=one stay\nmodes=normal,av\nbackground=0\n")
    with open(os.path.join(d, "img", "logo.png"), "wb") as f:
        f.write(b"\x89PNG fake")
    with open(os.path.join(d, "notes.txt"), "w") as f:
        f.write("hello")
    return d


def test_push_start_follow_stop_loop(mgr, app_dir):
    r = ctl(mgr, "setup", password=PASSWORD)
    assert r.returncode == 0, r.stderr
    r = ctl(mgr, "push", app_dir)
    assert r.returncode == 0, r.stderr
    r = ctl(mgr, "list", "--json")
    apps = json.loads(r.stdout)
    assert [(a["name"], a["desc"], a["version"], a["args"], a["modes"], a["background"],
             sorted(a["files"])) for a in apps] == [
        ("talker", "Says hello", "2.1", "one stay", "normal,av", False, ["img/logo.png", "notes.txt"])]
    with open(os.path.join(mgr.apps, "talker", "app"), "rb") as f, \
            open(os.path.join(app_dir, "talker.app"), "rb") as g:
        assert f.read() == g.read()

    # logs -f prints every line once, although it polls a tail that keeps growing, and ends
    # with the app.
    assert ctl(mgr, "start", "talker", "three").returncode == 0
    r = ctl(mgr, "logs", "-f", "--interval", "0.1", "talker")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "arg=three\ntick 0\ntick 1\ntick 2\nbye\n"
    assert "talker is not running" in r.stderr

    # Without arguments the manifest's apply; a second start is refused in the manager's words.
    assert ctl(mgr, "start", "talker").returncode == 0
    r = ctl(mgr, "start", "talker")
    assert (r.returncode, r.stderr.strip()) == (1, "svkctl: start talker: already running (HTTP 400)")
    assert "running" in ctl(mgr, "list").stdout
    assert ctl(mgr, "stop", "talker").returncode == 0
    assert wait_for(lambda: not json.loads(ctl(mgr, "list", "--json").stdout)[0]["running"])
    assert ctl(mgr, "logs", "talker").stdout.startswith("arg=one\narg=stay\n")
    status = json.loads(ctl(mgr, "status", "--json").stdout)
    assert (status["version"], status["port"]) == ("1.4.7", mgr.port)


@pytest.mark.parametrize("args, password, text", [
    (["status"], None, "svkctl: status: unauthorized (sign in first: svkctl login) (HTTP 401)"),
    (["login"], PASSWORD, "svkctl: login: not configured (HTTP 403)"),
    (["start", "nosuch"], "setup", "svkctl: start nosuch: no such app (HTTP 400)"),
    (["stop", "nosuch"], "setup", "svkctl: stop nosuch: stop failed (HTTP 400)"),
    (["selfupdate", "--rollback"], "setup", "svkctl: rollback: svkmgr.prev missing (HTTP 400)"),
])
def test_errors_carry_the_managers_text(mgr, args, password, text):
    if password == "setup":
        assert ctl(mgr, "setup", password=PASSWORD).returncode == 0
        password = None
    r = ctl(mgr, *args, password=password)
    assert (r.returncode, r.stderr.strip()) == (1, text)


def test_login_keeps_a_private_session_that_outlives_the_process(mgr):
    assert ctl(mgr, "setup", password=PASSWORD).returncode == 0
    session = os.path.join(mgr.root, "second")
    r = ctl(mgr, "login", password="wrong password!", session=session)
    assert (r.returncode, r.stderr.strip()) == (1, "svkctl: login: wrong password (HTTP 401)")
    r = ctl(mgr, "login", password=PASSWORD, session=session)
    assert r.returncode == 0, r.stderr
    assert os.stat(session).st_mode & 0o777 == 0o600
    assert ctl(mgr, "list", session=session).stdout.strip() == "no apps"
    assert ctl(mgr, "logout", session=session).returncode == 0
    assert not os.path.exists(session)
    assert ctl(mgr, "list", session=session).returncode == 1


def test_push_refuses_a_folder_without_one_binary(mgr, tmp_path):
    (tmp_path / "manifest").write_text("version=1\n")
    r = ctl(mgr, "push", str(tmp_path))
    assert r.returncode == 1
    assert "no file named *.app; name the binary with --bin FILE" in r.stderr


def test_an_unreachable_manager_is_named(mgr):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    r = ctl(mgr, "status", address="127.0.0.1:%d" % port)
    assert r.returncode == 1
    assert "cannot reach the manager at http://127.0.0.1:%d/" % port in r.stderr


def test_uploads_send_the_body_at_once_without_expect(mgr, tmp_path):
    """What goes on the wire for a large upload: no Expect header, so no manager has to answer
    an interim response before the body comes."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    seen = {}

    def serve():
        c, _ = srv.accept()
        data = b""
        while b"\r\n\r\n" not in data:
            data += c.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        seen["head"] = head.decode("latin-1")
        n = int(next(l for l in seen["head"].split("\r\n") if l.lower().startswith("content-length:"))
                .split(":")[1])
        while len(body) < n:
            body += c.recv(65536)
        seen["body"] = body
        c.sendall(b'HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{"ok":true}')
        c.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    prog = tmp_path / "svkmgr"
    prog.write_bytes(b"\x7fELF" + os.urandom(300000))
    session = tmp_path / "session"
    session.write_text(json.dumps({"cookie": "ab" * 32, "csrf": "cd" * 32}))
    r = ctl(mgr, "selfupdate", str(prog), session=str(session),
            address="127.0.0.1:%d" % srv.getsockname()[1])
    t.join(10)
    srv.close()
    assert r.returncode == 0, r.stderr
    assert seen["body"] == prog.read_bytes()
    lines = seen["head"].split("\r\n")
    assert lines[0] == "POST /api/selfupdate?sha256=%s HTTP/1.1" % hashlib.sha256(prog.read_bytes()).hexdigest()
    assert "X-SVK-CSRF: " + "cd" * 32 in lines
    assert "Cookie: svk_session=" + "ab" * 32 in lines
    assert not [l for l in lines if l.lower().startswith("expect")]


CLOCK = os.environ.get("EXAMPLE_OSD_CLOCK_BIN")


@pytest.mark.skipif(not CLOCK or not os.environ.get("SVK_RI2C_SIM_LIB"), reason="run through ctest")
@pytest.mark.parametrize("dev_goggles", [True, False])
def test_example_clock_pushed_and_started_draws_on_the_simulated_goggles(fresh, dev_goggles):
    """The local app loop: the manager hands its substitute goggles on to the apps it starts
    only when told to; without that the app finds no device and its mode gate refuses."""
    screen = os.path.join(fresh.root, "goggles.screen")
    fresh.set_goggles("mode=normal\nregs=%s\nscreen=%s" % (os.path.join(fresh.root, "regs"), screen))
    if dev_goggles:
        fresh.extra_args.append("--dev-goggles")
    fresh.start()
    d = os.path.join(fresh.root, "src", "clock")
    os.makedirs(d)
    shutil.copy(CLOCK, os.path.join(d, "clock.app"))
    shutil.copy(os.path.join(SOURCE_DIR, "examples", "osd_clock", "manifest"), d)
    assert ctl(fresh, "setup", password=PASSWORD).returncode == 0
    assert ctl(fresh, "push", d).returncode == 0
    assert ctl(fresh, "start", "clock").returncode == 0

    def top_right():
        try:
            with open(screen) as f:
                return f.read().split("\n")[1][25:33]
        except (OSError, IndexError):
            return ""

    if not dev_goggles:
        assert wait_for(lambda: "ODMOWA" in ctl(fresh, "logs", "clock").stdout)
        assert not os.path.exists(screen)
        return
    # The manifest's arguments put the clock at row 0, column 24.
    assert wait_for(lambda: re.fullmatch(r"\d\d:\d\d:\d\d", top_right()), timeout=10), top_right()
    assert ctl(fresh, "stop", "clock").returncode == 0
    # Stopped, the clock blanks what it drew.
    assert wait_for(lambda: top_right() == " " * 8, timeout=10), top_right()
