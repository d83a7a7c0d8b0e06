#!/usr/bin/env python3
"""Runs a command with a private /tmp/sarvik: in a mount namespace of its own, where a folder
of the caller's (or a fresh tmpfs) covers the manager's fixed run-time directory.

    python3 tests/private_tmp.py [--bind DIR] [--] COMMAND [ARG...]

Only /tmp/sarvik is covered: the rest of /tmp stays the machine's, so a checkout or a build
directory under /tmp stays visible. Tests run many managers at once, and none of them may see
another's run copies and pid files, nor the machine's own.

Every mount made here must stay inside the new namespace. unshare(1) makes all mounts private
by changing the propagation of "/", which fails when "/" is not a mount point (a chroot made
with debootstrap, for one): the mount that holds the chroot lies above its root. When that
happens we step up to the namespace's real root with setns() on our own namespace (which
resets the root directory), make everything private from there, and go back into the chroot
through a descriptor opened before. No program is run in between, so the machine outside the
chroot needs nothing.
"""
import ctypes
import errno
import os
import stat
import sys

RUN_DIR = "/tmp/sarvik"
CLONE_NEWNS = 0x00020000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                        ctypes.c_void_p]


class Refused(Exception):
    pass


def _call(what, why, fn, *args):
    if fn(*args) != 0:
        e = ctypes.get_errno()
        raise Refused("%s: %s (%s)" % (what, os.strerror(e), why), e)


def _mount(src, target, fstype, flags, why):
    enc = lambda s: s.encode() if s is not None else None
    _call("mount %s" % target, why, _libc.mount, enc(src), enc(target), enc(fstype), flags, None)


def _make_private():
    try:
        _mount(None, "/", None, MS_REC | MS_PRIVATE, "")
        return
    except Refused as e:
        if e.args[1] != errno.EINVAL:
            raise Refused("making the new mount namespace private: %s (needs CAP_SYS_ADMIN)"
                          % os.strerror(e.args[1]))
    # "/" is not a mount point: we run in a chroot.
    root = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    cwd = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
    ns = os.open("/proc/self/ns/mnt", os.O_RDONLY)
    _call("setns to our own mount namespace", "needs CAP_SYS_CHROOT and /proc mounted",
          _libc.setns, ns, CLONE_NEWNS)
    os.close(ns)
    _mount(None, "/", None, MS_REC | MS_PRIVATE, "needs CAP_SYS_ADMIN")
    os.fchdir(root)
    os.chroot(".")
    os.fchdir(cwd)
    os.close(root)
    os.close(cwd)


def enter(bind=None):
    """Moves this process into a private mount namespace with /tmp/sarvik covered."""
    if not os.path.exists("/proc/self/ns/mnt"):
        raise Refused("/proc is not mounted: the tests need it (mount -t proc proc /proc)")
    _call("unshare a mount namespace",
          "needs CAP_SYS_ADMIN: run as root; in a container, allow it (--privileged or "
          "--cap-add SYS_ADMIN)", _libc.unshare, CLONE_NEWNS)
    _make_private()
    # The mount point itself is an empty folder left in the machine's /tmp; a link there
    # would let the mount land somewhere else.
    try:
        os.mkdir(RUN_DIR, 0o755)
    except FileExistsError:
        pass
    if not stat.S_ISDIR(os.lstat(RUN_DIR).st_mode):
        raise Refused("%s is not a folder" % RUN_DIR)
    if bind:
        _mount(bind, RUN_DIR, None, MS_BIND, "needs CAP_SYS_ADMIN")
    else:
        _mount("tmpfs", RUN_DIR, "tmpfs", 0, "needs CAP_SYS_ADMIN")


def main(argv):
    bind = None
    args = argv[1:]
    while args and args[0].startswith("--"):
        opt = args.pop(0)
        if opt == "--":
            break
        if opt == "--bind" and args:
            bind = os.path.abspath(args.pop(0))
        else:
            sys.stderr.write("private_tmp: unknown option %s\n" % opt)
            return 2
    if not args:
        sys.stderr.write("usage: private_tmp.py [--bind DIR] [--] COMMAND [ARG...]\n")
        return 2
    try:
        enter(bind)
    except (Refused, OSError) as e:
        msg = e.args[0] if isinstance(e, Refused) else str(e)
        sys.stderr.write("private_tmp: cannot make a private %s: %s\n" % (RUN_DIR, msg))
        return 125
    try:
        os.execvp(args[0], args)
    except OSError as e:
        sys.stderr.write("private_tmp: %s: %s\n" % (args[0], e.strerror))
        return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv))
