"""The reference boot hook script under busybox: it starts the manager only when the program
file's SHA-256 equals its pin line, and says why when it refuses."""
import hashlib
import os
import re
import shutil
import subprocess
import time

import pytest

from harness import SOURCE_DIR, make_root

SCRIPT = os.path.join(SOURCE_DIR, "packaging", "run.sh")
BUSYBOX = shutil.which("busybox")
pytestmark = pytest.mark.skipif(BUSYBOX is None, reason="busybox is not installed (apt-get install busybox)")

PIN_RE = re.compile(rb"^    want=[0-9a-f]{64}$", re.M)


def with_pin(script_bytes, hexpin):
    out, n = PIN_RE.subn(b"    want=" + hexpin.encode(), script_bytes, count=1)
    assert n == 1
    return out


def busybox_env(root):
    """A PATH that holds busybox's applets only, so no tool of the host can stand in."""
    bindir = os.path.join(root, "bb")
    os.makedirs(bindir, exist_ok=True)
    for tool in ("sha256sum", "cat", "sh"):
        link = os.path.join(bindir, tool)
        if not os.path.exists(link):
            os.symlink(BUSYBOX, link)
    return {"PATH": bindir}


def run_hook(script, root, mgr_dir, *args):
    env = busybox_env(root)
    env.update(SVK_MGR_DIR=mgr_dir, SVK_BOOT_LOG=os.path.join(root, "boot.log"),
               SVK_MGR_OUT=os.path.join(root, "mgr.out"), SVK_MGR_ARGS="--port 1234")
    return subprocess.run([BUSYBOX, "sh", script] + list(args), env=env, capture_output=True,
                          text=True, timeout=20)


@pytest.fixture
def card():
    root = make_root()
    mgr_dir = os.path.join(root, "manager")
    os.makedirs(mgr_dir)
    marker = os.path.join(root, "started")
    prog = os.path.join(mgr_dir, "svkmgr")
    # A stand-in program that leaves a mark when the hook starts it.
    with open(prog, "w") as f:
        f.write("#!/bin/sh\necho \"$@\" > %s\n" % marker)
    os.chmod(prog, 0o700)
    yield root, mgr_dir, prog, marker
    shutil.rmtree(root, ignore_errors=True)


def boot_log(root):
    with open(os.path.join(root, "boot.log")) as f:
        return f.read().splitlines()


def test_shipped_script_has_one_pin_line_the_manager_can_rewrite():
    data = open(SCRIPT, "rb").read()
    first = data.find(b"    want=")
    assert first >= 0
    line = data[first:data.index(b"\n", first)]
    assert len(line) == 73 and PIN_RE.match(line)
    assert subprocess.run([BUSYBOX, "sh", "-n", SCRIPT]).returncode == 0


def test_matching_program_is_started(card):
    root, mgr_dir, prog, marker = card
    script = os.path.join(root, "run.sh")
    with open(script, "wb") as f:
        f.write(with_pin(open(SCRIPT, "rb").read(), hashlib.sha256(open(prog, "rb").read()).hexdigest()))
    r = run_hook(script, root, mgr_dir, "--check")
    assert r.returncode == 0, r.stderr
    assert not os.path.exists(marker)
    assert boot_log(root) == ["svkmgr boot: ok: %s matches the pin" % prog]

    r = run_hook(script, root, mgr_dir)
    assert r.returncode == 0, r.stderr
    assert boot_log(root)[-1] == "svkmgr boot: starting %s" % prog
    end = time.time() + 10
    while not os.path.exists(marker) and time.time() < end:
        time.sleep(0.02)
    assert open(marker).read() == "--port 1234\n"


@pytest.mark.parametrize("case", ["mismatch", "unset", "missing", "bad_pin"])
def test_mismatching_program_is_refused_with_a_reason(card, case):
    root, mgr_dir, prog, marker = card
    real = hashlib.sha256(open(prog, "rb").read()).hexdigest()
    pin = {"mismatch": hashlib.sha256(b"other").hexdigest(), "unset": "0" * 64,
           "missing": real, "bad_pin": real.upper()}[case]
    src = open(SCRIPT, "rb").read()
    script = os.path.join(root, "run.sh")
    with open(script, "wb") as f:
        f.write(src.replace(PIN_RE.search(src).group(0), b"    want=" + pin.encode()))
    if case == "missing":
        os.unlink(prog)
    for args in ((), ("--check",)):
        r = run_hook(script, root, mgr_dir, *args)
        assert r.returncode == 1
        why = {
            "mismatch": "sha256 of %s is %s, the pin wants %s" % (prog, real, pin),
            "unset": "sha256 of %s is %s, the pin wants %s" % (prog, real, pin),
            "missing": "%s is missing" % prog,
            "bad_pin": "the pin in %s is not 64 lower-case hex digits" % script,
        }[case]
        line = "svkmgr boot: refused: " + why
        assert r.stderr == line + "\n"
        assert boot_log(root)[-1] == line
    assert not os.path.exists(marker)
