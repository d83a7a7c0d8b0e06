"""Shared pieces of the app-management system tests: the test apps (small C programs built
with cc), uploading them through the API, waiting on processes, and the fault injector."""
import os
import tempfile
from urllib.parse import quote

from harness import BUILD_DIR, FAULT_LIB, compile_c, fault_env, preload_env, wait_for  # noqa: F401

# Prints its arguments, environment and working directory, then waits for a signal.
PRINTER = r"""
#include <stdio.h>
#include <unistd.h>
extern char **environ;
int main(int argc, char **argv) {
    char cwd[512];
    for (int i = 0; i < argc; i++) printf("arg%d=%s\n", i, argv[i]);
    for (char **e = environ; *e; e++) printf("env=%s\n", *e);
    printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    printf("done\n");
    fflush(stdout);
    for (;;) pause();
}
"""

# Ignores SIGTERM, so only SIGKILL ends it.
STUBBORN = r"""
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
int main(void) {
    signal(SIGTERM, SIG_IGN);
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
}
"""

# Ends at once.
QUICK = r"""
int main(void) { return 0; }
"""

# Prints "run", then ends with the exit code of its first argument, or raises the signal
# named by "sig=N".
ENDER = r"""
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char **argv) {
    printf("run\n");
    fflush(stdout);
    usleep(100000);
    if (argc > 1 && !strncmp(argv[1], "sig=", 4)) {
        signal(atoi(argv[1] + 4), SIG_DFL);
        raise(atoi(argv[1] + 4));
    }
    return argc > 1 ? atoi(argv[1]) : 0;
}
"""

# Forks three children that wait like their parent; with the argument "leave" the parent ends at
# once instead (an app that daemonizes). Every process prints its pid.
FORKER = r"""
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char **argv) {
    signal(SIGTERM, argc > 2 ? SIG_IGN : SIG_DFL);
    for (int i = 0; i < 3; i++) {
        if (fork() == 0) {
            printf("child=%d\n", (int)getpid());
            fflush(stdout);
            for (;;) pause();
        }
    }
    printf("parent=%d\n", (int)getpid());
    fflush(stdout);
    if (argc > 1 && !strcmp(argv[1], "leave")) return 0;
    for (;;) pause();
}
"""

# Writes to standard output as fast as it can.
FLOODER = r"""
#include <string.h>
#include <unistd.h>
int main(void) {
    char line[4096];
    memset(line, 'x', sizeof line);
    line[sizeof line - 1] = '\n';
    for (;;) (void)!write(1, line, sizeof line);
}
"""

_built = {}


def app_binary(kind):
    """Path of a compiled test app (a name of the table below), built once per run."""
    if kind not in _built:
        src = {"printer": PRINTER, "stubborn": STUBBORN, "quick": QUICK, "ender": ENDER,
               "forker": FORKER, "flooder": FLOODER}[kind]
        base = os.path.join(BUILD_DIR, "systest")
        os.makedirs(base, exist_ok=True)
        d = tempfile.mkdtemp(prefix="bin", dir=base)
        _built[kind] = compile_c(src, os.path.join(d, kind))
    return _built[kind]


def app_bytes(kind):
    with open(app_binary(kind), "rb") as f:
        return f.read()


def q(s):
    return quote(s, safe="")


def upload(b, name, kind="printer", body=None):
    data = body if body is not None else app_bytes(kind)
    return b.post("/api/upload?name=" + q(name), data)


def manifest(b, name, **fields):
    from urllib.parse import urlencode
    return b.post("/api/manifest?name=" + q(name), urlencode(fields))


def start(b, name, args=None):
    path = "/api/start?name=" + q(name)
    if args is not None:
        path += "&args=" + q(args)
    return b.post(path)


def stop(b, name):
    return b.post("/api/stop?name=" + q(name))


def listing(b):
    r = b.get("/api/list")
    assert r.status == 200, r
    return {a["name"]: a for a in r.json()}


def err(r):
    """The error text of a JSON error answer."""
    return r.json().get("error")


def alive(pid):
    """True while pid names a process that is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def read_log(mgr, name):
    try:
        with open(os.path.join(mgr.rundir, name + ".log"), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_log(mgr, name, text, timeout=5.0):
    assert wait_for(lambda: text in read_log(mgr, name), timeout), read_log(mgr, name)
    return read_log(mgr, name)


class Faults:
    """The LD_PRELOAD fault injector in a manager: rules count and fire only while armed."""

    def __init__(self, root):
        self.arm_path = os.path.join(root, "fault.arm")

    def env(self, rules):
        return fault_env(rules, arm=self.arm_path)

    def __enter__(self):
        open(self.arm_path, "w").close()
        return self

    def __exit__(self, *exc):
        os.unlink(self.arm_path)


def tree(root, skip=("tmp",)):
    """Every path below root with its size and modification time (to see what changed)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel.split(os.sep)[0] in skip:
            dirnames[:] = []
            continue
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            out[os.path.relpath(p, root)] = (st.st_size, st.st_mtime_ns)
    return out


def faulty(rules):
    """A running manager with the fault injector preloaded (armed only inside `with f:`)."""
    import pytest
    from harness import Manager
    if not FAULT_LIB:
        pytest.skip("fault injector not built")
    mgr = Manager()
    f = Faults(mgr.root)
    mgr.env.update(f.env(rules))
    mgr.start()
    return mgr, f
