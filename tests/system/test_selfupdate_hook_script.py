"""The reference boot hook script under busybox: it starts the manager only when the program
file's SHA-256 equals its pin line, and says why when it refuses."""
import hashlib
import os
import re
import shutil
import subprocess

import pytest

from harness import SOURCE_DIR, make_root, wait_for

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
    for tool in ("sha256sum", "cat", "sh", "sync"):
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
    # The program creates the file before it writes to it.
    wait_for(lambda: os.path.exists(marker) and open(marker).read().endswith("\n"), 10)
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


def hook_with(root, want, back=None):
    src = open(SCRIPT, "rb").read()
    src = with_pin(src, want)
    if back is not None:
        src = re.sub(rb"^    back=[0-9a-f]{64}$", b"    back=" + back.encode(), src, count=1, flags=re.M)
    else:  # a hook from before the "back" line
        src = re.sub(rb"^    back=[0-9a-f]{64}\n", b"", src, count=1, flags=re.M)
    script = os.path.join(root, "run.sh")
    with open(script, "wb") as f:
        f.write(src)
    return script


def stand_in(path, name, marker, marks_good=False):
    """A program that leaves its name in the marker file; one that marks itself good writes the
    SHA-256 the hook started it as, which is what the manager does once it runs well."""
    text = "#!/bin/sh\n"
    if marks_good:
        text += 'echo "$SVK_BOOT_SHA" > "%s/svkmgr.good"\n' % os.path.dirname(path)
    text += "echo %s >> %s\n" % (name, marker)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o700)
    return hashlib.sha256(text.encode()).hexdigest()


def boot(script, root, mgr_dir, marker, n_before):
    """One power-on: runs the hook and waits for the program it started to leave its mark."""
    r = run_hook(script, root, mgr_dir)
    assert r.returncode == 0, r.stderr
    if not wait_for(lambda: os.path.exists(marker) and len(open(marker).read().split()) > n_before, 10):
        raise AssertionError("nothing started: %s" % r.stderr)
    return open(marker).read().split()[n_before]



@pytest.mark.parametrize("files,pins,picked", [
    # files on the card; (want, back) naming a file's hash, "zero" or None (no back line)
    (("cur", "new", "prev"), ("cur", "prev"), "cur"),
    # an update cut short after the pins moved: the staged program carries the pin
    (("cur", "new", "prev"), ("new", "cur"), "new"),
    (("cur", "prev"), ("prev", "zero"), "prev"),
    # nothing under "want": the program to go back to
    (("cur", "prev"), ("other", "prev"), "prev"),
    (("cur", "new"), ("other", "cur"), "cur"),
    (("cur",), ("cur", None), "cur"),
    (("new", "prev"), ("other", "zero"), None),
    (("cur", "prev"), ("other", None), None),
], ids=["normal", "pins-moved", "want-in-prev", "back-only", "back-is-cur", "old-hook",
        "none-zero-back", "none-old-hook"])
def test_hook_starts_the_first_pinned_program(card, files, pins, picked):
    root, mgr_dir, prog, marker = card
    os.unlink(prog)
    names = {"cur": "svkmgr", "new": "svkmgr.new", "prev": "svkmgr.prev"}
    sums = {slot: stand_in(os.path.join(mgr_dir, names[slot]), slot, marker) for slot in files}
    sums["other"] = hashlib.sha256(b"other").hexdigest()
    sums["zero"] = "0" * 64
    want, back = (sums[p] if p else None for p in pins)
    script = hook_with(root, want, back)
    r = run_hook(script, root, mgr_dir, "--check")
    if picked is None:
        assert r.returncode == 1
        assert r.stderr.startswith("svkmgr boot: refused: ")
        return
    assert r.returncode == 0, r.stderr
    assert r.stderr == "svkmgr boot: ok: %s/%s matches the pin\n" % (mgr_dir, names[picked])
    assert boot(script, root, mgr_dir, marker, 0) == picked


def test_new_program_that_never_comes_up_is_replaced_after_three_boots(card):
    root, mgr_dir, prog, marker = card
    new = stand_in(prog, "new", marker)
    old = stand_in(os.path.join(mgr_dir, "svkmgr.prev"), "old", marker, marks_good=True)
    script = hook_with(root, new, old)
    started = [boot(script, root, mgr_dir, marker, i) for i in range(5)]
    assert started == ["new", "new", "new", "old", "old"]
    assert open(os.path.join(mgr_dir, "svkmgr.fallback")).read() == "%s 3\n" % new
    assert open(os.path.join(mgr_dir, "svkmgr.good")).read() == old + "\n"
    assert "svkmgr boot: fallback: %s has not come up in 3 boots; starting %s.prev" % (prog, prog) \
        in boot_log(root)


def test_program_that_marks_itself_good_is_kept(card):
    root, mgr_dir, prog, marker = card
    new = stand_in(prog, "new", marker, marks_good=True)
    old = stand_in(os.path.join(mgr_dir, "svkmgr.prev"), "old", marker, marks_good=True)
    script = hook_with(root, new, old)
    assert [boot(script, root, mgr_dir, marker, i) for i in range(5)] == ["new"] * 5
    assert not os.path.exists(os.path.join(mgr_dir, "svkmgr.fallback"))
    # Marked good on its first boot, so it was counted once and never again.
    assert open(os.path.join(mgr_dir, "svkmgr.tries")).read() == "%s 1\n" % new


def test_no_program_to_go_back_to_keeps_starting_the_new_one(card):
    root, mgr_dir, prog, marker = card
    new = stand_in(prog, "new", marker)
    script = hook_with(root, new, "0" * 64)
    assert [boot(script, root, mgr_dir, marker, i) for i in range(5)] == ["new"] * 5
    assert not os.path.exists(os.path.join(mgr_dir, "svkmgr.fallback"))
    assert boot_log(root)[-2] == ("svkmgr boot: %s has not come up in 3 boots and there is no "
                                  "program to go back to" % prog)
