import os
import re
import signal
import socket
import subprocess

import pytest

from harness import BIN, Manager, wait_for

USAGE = ("usage: svkmgr [--port N] [--apps-dir D] [--data-dir D] [--mgr-dir D] [--runsh F] "
         "[--bind ip[,ip]] [--version]\n")


def run(*args):
    return subprocess.run([BIN] + list(args), capture_output=True, text=True, timeout=10)


@pytest.mark.parametrize("args,status,out,err", [
    (["--version"], 0, "svkmgr 1.4.7\n", ""),
    (["--version", "--bogus"], 0, "svkmgr 1.4.7\n", ""),
    (["--bogus", "--version"], 2, "", USAGE),
    (["--port"], 2, "", USAGE),
    (["positional"], 2, "", USAGE),
    (["--apps-dir", "x", "--data-dir"], 2, "", USAGE),
    # A port that is not a plain number in range would silently serve somewhere else.
    (["--port", "70000", "--version"], 2, "", USAGE),
    (["--port", "0"], 2, "", USAGE),
    (["--port", "80x"], 2, "", USAGE),
    (["--port", ""], 2, "", USAGE),
    # A cut directory name would point the manager at a different folder.
    (["--apps-dir", "/" + "a" * 255], 2, "", USAGE),
    (["--runsh", "/" + "r" * 300], 2, "", USAGE),
])
def test_command_line(args, status, out, err):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (status, out, err)


def test_longest_directory_option_is_accepted(fresh):
    # The apps directory has a shorter limit of its own (the paths built from it must fit).
    longdir = os.path.join(fresh.root, "d" * (255 - len(fresh.root) - 1))
    assert len(longdir) == 255
    os.makedirs(longdir)
    with open(os.path.join(longdir, "boot_delay"), "w") as f:
        f.write("0\n")
    fresh.data = longdir
    fresh.start()
    assert "data=%s " % longdir in fresh.stdout_lines[1]


def test_banner(mgr):
    # The umask shows on what the manager creates under it: see the app start and upload tests
    # (the run-time folder itself is the test's mount point, so it exists before the manager).
    assert mgr.stdout_lines[0] == "svkmgr 1.4.7 \u2014 SARVIK app manager"
    assert mgr.stdout_lines[1].startswith("svkmgr: apps=%s data=%s found " % (mgr.apps, mgr.data))


def test_explicit_bind_failure_ends_with_status_1(fresh):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    fresh.port = port
    # The first address binds, the second is taken: message for the second, status 1.
    args = fresh.args()
    args[args.index("--bind") + 1] = "127.0.0.2,127.0.0.1"
    fresh.start(args=args, wait=False)
    assert fresh.wait_exit() == 1
    assert fresh.stderr_lines == ["svkmgr: cannot bind 127.0.0.1:%d (Address already in use)" % port]
    busy.close()


def test_bind_list_takes_eight_and_skips_empty_pieces(fresh):
    args = fresh.args()
    ips = ["127.0.0.%d" % i for i in range(2, 11)]  # nine addresses
    args[args.index("--bind") + 1] = ",," + ",".join(ips) + ","
    fresh.start(args=args, wait=False)
    wait_for(lambda: any(l.startswith("svkmgr: apps=") for l in fresh.stdout_lines), 10)
    for ip in ips[:8]:
        socket.create_connection((ip, fresh.port), timeout=2).close()
    with pytest.raises(OSError):
        socket.create_connection((ips[8], fresh.port), timeout=2).close()
    assert fresh.stderr_lines == []


def test_crash_signal_is_logged_and_exits_99(mgr):
    mgr.proc.send_signal(signal.SIGSEGV)
    assert mgr.wait_exit() == 99
    log = os.path.join(mgr.rundir, "manager.log")
    with open(log, "rb") as f:
        assert re.fullmatch(rb"\[\d+\] FATAL signal 11\n", f.read().splitlines(True)[-1])
    assert os.stat(log).st_mode & 0o777 == 0o600


def test_default_pair_binds_loopback_and_retries_the_other(fresh):
    # 192.168.42.1 does not exist here: start-up goes on with 127.0.0.1 and says nothing of it.
    args = fresh.args()
    i = args.index("--bind")
    del args[i:i + 2]
    fresh.start(args=args)
    socket.create_connection(("127.0.0.1", fresh.port), timeout=2).close()
    assert fresh.stderr_lines == []


def test_loopback_taken_at_start_is_bound_by_the_retry(fresh):
    # With the default pair a failed bind is not fatal: the loop tries again every fifth
    # wake-up and says so when it succeeds.
    busy = socket.socket()
    busy.bind(("127.0.0.1", fresh.port))
    busy.listen(1)
    args = fresh.args()
    i = args.index("--bind")
    del args[i:i + 2]
    fresh.start(args=args, wait=False)
    wait_for(lambda: fresh.stderr_lines and len(fresh.stdout_lines) >= 2, 10)
    assert fresh.stdout_lines[1].startswith("svkmgr: apps=")
    assert fresh.stderr_lines == ["svkmgr: cannot bind 127.0.0.1:%d (Address already in use)" % fresh.port]
    busy.close()
    want = "svkmgr: listening on 127.0.0.1:%d" % fresh.port
    wait_for(lambda: want in fresh.stdout_lines, 15, 0.05)
    assert fresh.stdout_lines[2:] == [want]
    assert fresh.get("/").status == 200
