#!/usr/bin/env python3
"""Virtual goggles: an emulated 32-bit ARM board with an SD card, booting the manager through
the boot hook the way the goggles do.

    vgoggles.py boot [--fs vfat|exfat] [--port N] [--card IMG]   boot and open a console
    vgoggles.py card [--fs vfat|exfat] --out IMG                  make a fresh card (and flash)
    vgoggles.py fetch                                             fetch the board's packages

The kernel and busybox come from Debian's armhf packages, fetched once into the cache
(SVK_VGOGGLES_CACHE, default ~/.cache/svk-vgoggles) through the machine's own apt sources with
a private package list, so the machine's architectures stay as they are. Everything built from
this tree (initramfs, cards) goes under build/vgoggles.
"""
import argparse
import glob
import hashlib
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
CACHE = os.environ.get("SVK_VGOGGLES_CACHE") or os.path.expanduser("~/.cache/svk-vgoggles")
BUILD = os.environ.get("SVK_VGOGGLES_BUILD") or os.path.join(SOURCE_DIR, "build", "vgoggles")
ARM_BIN = os.path.join(SOURCE_DIR, "build", "armhf", "svkmgr")
HOOK_SRC = os.path.join(SOURCE_DIR, "packaging", "run.sh")
FS_TYPES = ("vfat", "exfat")
GUEST_PORT = 8080
RELAY_PORT = 8081
CARD_MB = 128
FLASH_MB = 48

# Modules the board needs, by file name; their own dependencies are added from the files.
MODULES = ["virtio_mmio", "virtio_blk", "virtio_net", "fat", "vfat", "exfat",
           "nls_cp437", "nls_ascii", "nls_iso8859-1", "nls_utf8"]


class Unavailable(Exception):
    """The board's packages could not be fetched and are not in the cache."""


def log(msg):
    print("vgoggles: " + msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------- packages

def _apt_opts():
    state = os.path.join(CACHE, "apt")
    for d in ("lists/partial", "archives/partial"):
        os.makedirs(os.path.join(state, d), exist_ok=True)
    return ["-o", "APT::Architectures=amd64,armhf",
            "-o", "Dir::State::Lists=" + os.path.join(state, "lists"),
            "-o", "Dir::Cache=" + state,
            "-o", "Dir::Cache::archives=" + os.path.join(state, "archives"),
            # A private list needs no lock on the machine's own, and the download lands in a
            # directory the unprivileged apt user may not reach.
            "-o", "Debug::NoLocking=1", "-o", "APT::Sandbox::User=root",
            "-q"]


def _apt(args, cwd=None):
    return subprocess.run(["apt-get"] + _apt_opts() + args, cwd=cwd, capture_output=True, text=True)


def _debs(debs):
    """The newest kernel and busybox packages in the cache, or None."""
    kernels = sorted(glob.glob(os.path.join(debs, "linux-image-*-armmp_*_armhf.deb")))
    boxes = sorted(glob.glob(os.path.join(debs, "busybox-static_*_armhf.deb")))
    return [kernels[-1], boxes[-1]] if kernels and boxes else None


def fetch():
    """Returns the directory holding the extracted packages, fetching them when missing."""
    root = os.path.join(CACHE, "root")
    if os.path.exists(os.path.join(root, ".complete")):
        return root
    debs = os.path.join(CACHE, "debs")
    os.makedirs(debs, exist_ok=True)
    if not _debs(debs):
        log("fetching Debian's armhf kernel and busybox into " + CACHE)
        r = _apt(["update"])
        if r.returncode != 0:
            raise Unavailable("apt-get update (armhf lists) failed:\n" + r.stderr)
        dep = subprocess.run(["apt-cache"] + _apt_opts() + ["depends", "linux-image-armmp:armhf"],
                             capture_output=True, text=True)
        m = re.search(r"Depends: (linux-image-[0-9][^:\s]*-armmp)", dep.stdout)
        if not m:
            raise Unavailable("cannot resolve linux-image-armmp:armhf:\n" + dep.stdout + dep.stderr)
        r = _apt(["download", m.group(1) + ":armhf", "busybox-static:armhf"], cwd=debs)
        if r.returncode != 0 or not _debs(debs):
            raise Unavailable("apt-get download failed:\n" + r.stderr)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for deb in _debs(debs):
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    open(os.path.join(root, ".complete"), "w").close()
    return root


def _kernel(root):
    k = sorted(glob.glob(os.path.join(root, "boot", "vmlinuz-*-armmp")))
    if not k:
        raise Unavailable("no armmp kernel in " + root)
    return k[-1]


def _module_files(root):
    by_name = {}
    for path in glob.glob(os.path.join(root, "lib", "modules", "*", "kernel", "**", "*.ko"),
                          recursive=True):
        by_name[os.path.basename(path)[:-3].replace("-", "_")] = path
    order, seen = [], set()

    def add(name):
        key = name.replace("-", "_")
        if key in seen:
            return
        seen.add(key)
        path = by_name.get(key)
        if path is None:
            raise Unavailable("kernel module %s is missing" % name)
        with open(path, "rb") as f:
            info = re.search(rb"depends=([^\0]*)\0", f.read())
        for dep in (info.group(1).decode().split(",") if info else []):
            if dep:
                add(dep)
        order.append(path)

    for m in MODULES:
        add(m)
    return order


# ---------------------------------------------------------------------------------- images

def ensure_arm_build():
    """Builds (or brings up to date) the goggles' program of this tree."""
    r = subprocess.run("cmake --preset armhf >/dev/null && cmake --build --preset armhf",
                       shell=True, cwd=SOURCE_DIR, capture_output=True, text=True)
    if r.returncode != 0 or not os.path.exists(ARM_BIN):
        raise RuntimeError("the armhf build failed:\n" + r.stdout[-3000:] + r.stderr[-3000:])
    return ARM_BIN


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def pinned_hook(pin, src=HOOK_SRC):
    text = open(src).read()
    new, n = re.subn(r"^    want=[0-9a-f]{64}$", "    want=" + pin, text, count=1, flags=re.M)
    if n != 1:
        raise RuntimeError("no pin line in " + src)
    return new


def build_initramfs(mgr_bin, hook_text, out):
    """The board's initramfs: busybox, the modules, our init, and the files a blank card gets."""
    root = fetch()
    stage = tempfile.mkdtemp(prefix="vgoggles-initrd-")
    try:
        for d in ("bin", "lib/modules", "payload"):
            os.makedirs(os.path.join(stage, d))
        shutil.copy(os.path.join(root, "bin", "busybox"), os.path.join(stage, "bin", "busybox"))
        shutil.copy(os.path.join(HERE, "init.sh"), os.path.join(stage, "init"))
        os.chmod(os.path.join(stage, "init"), 0o755)
        names = []
        for path in _module_files(root):
            shutil.copy(path, os.path.join(stage, "lib", "modules"))
            names.append(os.path.basename(path))
        with open(os.path.join(stage, "lib", "modules", "order"), "w") as f:
            f.write("\n".join(names) + "\n")
        shutil.copy(mgr_bin, os.path.join(stage, "payload", "svkmgr"))
        with open(os.path.join(stage, "payload", "run.sh"), "w") as f:
            f.write(hook_text)
        tmp = out + ".part"
        with open(tmp, "wb") as f:
            files = subprocess.run("find . | LC_ALL=C sort", shell=True, cwd=stage,
                                   capture_output=True, check=True).stdout
            subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=stage,
                           input=files, stdout=f, check=True)
        os.replace(tmp, out)
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    return out


def blank_disk(path, fs, label, mb):
    with open(path, "wb") as f:
        f.truncate(mb * 1024 * 1024)
    if fs == "vfat":
        cmd = ["mkfs.vfat", "-F", "32", "-n", label, path]
    elif fs == "exfat":
        cmd = ["mkfs.exfat", "-L", label, path]
    else:
        raise ValueError("unknown file system " + fs)
    subprocess.run(cmd, check=True, capture_output=True)


def fsck(path, fs, repair=True):
    """Runs the card's own checker; returns (exit status, output)."""
    if fs == "vfat":
        cmd = ["fsck.vfat", "-a", "-w", path] if repair else ["fsck.vfat", "-n", path]
    else:
        cmd = ["fsck.exfat", "-y" if repair else "-n", path]
    r = subprocess.run(cmd, capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


class Kit:
    """What one tree boots: its initramfs and a provisioned card and flash per file system."""

    def __init__(self, mgr_bin=None, build=True):
        if mgr_bin is None:
            mgr_bin = ensure_arm_build() if build else ARM_BIN
        self.mgr_bin = mgr_bin
        self.mgr_sha = sha256_file(mgr_bin)
        self.hook_text = pinned_hook(self.mgr_sha)
        os.makedirs(BUILD, exist_ok=True)
        self.kernel = _kernel(fetch())
        self.initrd = os.path.join(BUILD, "initramfs.cpio")
        stamp = hashlib.sha256((self.mgr_sha + self.hook_text + open(os.path.join(
            HERE, "init.sh")).read() + self.kernel).encode()).hexdigest()[:16]
        stamp_file = os.path.join(BUILD, "initramfs.stamp")
        fresh = os.path.exists(self.initrd) and os.path.exists(stamp_file) and \
            open(stamp_file).read() == stamp
        if not fresh:
            build_initramfs(mgr_bin, self.hook_text, self.initrd)
            for old in glob.glob(os.path.join(BUILD, "pristine-*")):
                os.unlink(old)
            with open(stamp_file, "w") as f:
                f.write(stamp)

    def pristine(self, fs):
        """Paths of a provisioned (card, flash) pair for fs; made once, then copied."""
        card = os.path.join(BUILD, "pristine-%s-card.img" % fs)
        flash = os.path.join(BUILD, "pristine-%s-flash.img" % fs)
        if os.path.exists(card) and os.path.exists(flash):
            return card, flash
        tc, tf = card + ".part", flash + ".part"
        blank_disk(tc, fs, "SVKCARD", CARD_MB)
        blank_disk(tf, fs, "SVKLOCAL", FLASH_MB)
        b = Board(self, tc, tf, fs, extra=["vg.provision=1"], net=False)
        try:
            b.wait_for("vgoggles: provisioned", 60)
            b.wait_exit(30)
        finally:
            b.kill()
        os.replace(tc, card)
        os.replace(tf, flash)
        return card, flash

    def new_disks(self, fs, where):
        """A fresh provisioned pair of disks in directory where."""
        card, flash = self.pristine(fs)
        os.makedirs(where, exist_ok=True)
        c, f = os.path.join(where, "card.img"), os.path.join(where, "flash.img")
        for src, dst in ((card, c), (flash, f)):
            subprocess.run(["cp", "--sparse=always", src, dst], check=True)
        return c, f


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---------------------------------------------------------------------------------- board

def _die_with_parent():
    # A board left running after its harness was stopped would hold its card's lock and a core.
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Board:
    """One power-on of the emulated goggles. kill() is the power cut."""

    def __init__(self, kit, card, flash, fs, port=None, extra=(), net=True, trace_writes=False,
                 interactive=False, relay=False, resume=None):
        """resume: a state file saved by save() from a board booted with the same options, to
        go on from instead of booting; card and flash must be the disks saved with it."""
        self.kit, self.card, self.flash, self.fs = kit, card, flash, fs
        self.port = port or (free_port() if net else None)
        self.console = []
        self.cond = threading.Condition()
        self.writes = 0
        self.write_log = []
        self.cut_at = None
        self.last_write = time.monotonic()
        self.tmp = None
        cmd = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a7", "-m", "256",
               "-nographic", "-no-reboot", "-kernel", kit.kernel, "-initrd", kit.initrd,
               "-append", " ".join(["console=ttyAMA0", "panic=-1", "quiet", "vg.fs=" + fs]
                                   + (["vg.relay=%d" % RELAY_PORT] if relay else [])
                                   + list(extra)),
               # The image file takes every write the guest completed, so killing the
               # emulator loses exactly what the guest had not yet written: a power cut.
               "-drive", "if=none,id=card,format=raw,cache=unsafe,file=" + card,
               "-device", "virtio-blk-device,drive=card",
               "-drive", "if=none,id=flash,format=raw,cache=unsafe,file=" + flash,
               "-device", "virtio-blk-device,drive=flash"]
        if net:
            cmd += ["-netdev", "user,id=wifi,net=192.168.42.0/24,host=192.168.42.2,"
                    "hostfwd=tcp:127.0.0.1:%d-192.168.42.1:%d" % (
                        self.port, RELAY_PORT if relay else GUEST_PORT),
                    "-device", "virtio-net-device,netdev=wifi"]
        else:
            cmd += ["-nic", "none"]
        if trace_writes:
            cmd += ["-trace", "virtio_blk_handle_write"]
        if interactive:
            self.proc = subprocess.Popen(cmd)
            return
        self.tmp = tempfile.mkdtemp(prefix="vgboard-")
        self.monitor = os.path.join(self.tmp, "monitor")
        cmd += ["-monitor", "unix:%s,server,nowait" % self.monitor]
        if resume:
            cmd += ["-incoming", "exec:cat " + shlex.quote(resume)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True,
                                     preexec_fn=_die_with_parent)
        threading.Thread(target=self._read_console, daemon=True).start()
        threading.Thread(target=self._read_trace, daemon=True).start()
        if resume:
            try:
                self._resume()
            except BaseException:
                self.kill()
                raise

    def hmp(self, command, timeout=60):
        """One command on the emulator's monitor; returns what it printed."""
        end = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(self.monitor)
                break
            except OSError:
                s.close()
                if time.monotonic() > end or self.proc.poll() is not None:
                    raise RuntimeError("the emulator's monitor does not answer")
                time.sleep(0.05)
        with s:
            s.settimeout(timeout)
            buf = b""
            while not buf.endswith(b"(qemu) "):
                got = s.recv(4096)
                if not got:
                    raise RuntimeError("the emulator's monitor closed")
                buf += got
            s.sendall(command.encode() + b"\n")
            buf = b""
            while not buf.endswith(b"(qemu) "):
                got = s.recv(4096)
                if not got:
                    break
                buf += got
        # The monitor echoes the command with line-editing escapes; the answer follows it.
        return buf.decode("utf-8", "replace").split("\r\n", 1)[-1]

    def _status(self):
        m = re.search(r"VM status: ([^\r\n]*)", self.hmp("info status"))
        return m.group(1) if m else ""

    def _resume(self, timeout=60):
        end = time.monotonic() + timeout
        while True:
            st = self._status()
            if "inmigrate" not in st:
                break
            if time.monotonic() > end:
                raise RuntimeError("the saved board did not load: " + st)
            time.sleep(0.05)
        # The board was saved stopped, so it arrives stopped.
        if "running" not in st:
            self.hmp("cont")

    def save(self, state, card, flash):
        """Stops the board and keeps it: its memory and devices in state, its disks as card and
        flash, taken while it stands still so that the three agree. The board is gone after."""
        try:
            self.hmp("stop")
            self.hmp('migrate "exec:cat > %s"' % shlex.quote(state))
            end = time.monotonic() + 120
            while True:
                info = self.hmp("info migrate")
                if "Migration status: completed" in info:
                    break
                if "Migration status: failed" in info or time.monotonic() > end:
                    raise RuntimeError("saving the board failed: " + info[-300:])
                time.sleep(0.05)
            for src, dst in ((self.card, card), (self.flash, flash)):
                subprocess.run(["cp", "--sparse=always", src, dst], check=True)
        finally:
            self.kill()

    def _read_console(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.cond:
                self.console.append(line)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def _read_trace(self):
        self.trace_tail = []
        for raw in self.proc.stderr:
            if b"virtio_blk_handle_write" in raw:
                with self.cond:
                    self.writes += 1
                    self.last_write = time.monotonic()
                    self.write_log.append(raw.decode("utf-8", "replace").strip())
                    if self.cut_at is not None and self.writes >= self.cut_at:
                        self._cut_now()
                    self.cond.notify_all()
            else:
                self.trace_tail = (self.trace_tail + [raw.decode("utf-8", "replace")])[-20:]

    def wait_for(self, text, timeout, start=0):
        """Index of the first console line from start that contains text."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.console)):
                    if text in self.console[i]:
                        return i
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise TimeoutError("no %r on the console; it says:\n%s%s" % (
                        text, "\n".join(self.console[-40:]), "".join(getattr(self, "trace_tail", []))))
                self.cond.wait(min(left, 0.5))

    def settled_writes(self, quiet=0.5, timeout=5.0):
        """The write count once the trace has been quiet for a moment: its lines come through a
        pipe and a thread, so on a loaded machine they trail what the guest has done."""
        end = time.monotonic() + timeout
        with self.cond:
            while time.monotonic() < end and time.monotonic() - self.last_write < quiet:
                self.cond.wait(0.05)
            return self.writes

    def _cut_now(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)

    def cut_at_write(self, n, timeout, done=lambda: False, idle=3.0):
        """Cuts the power as soon as the guest has issued its n-th block write, from the thread
        that reads the trace, so that the guest runs on as little as possible past it. The same
        work does not always take the same number of writes: once done() holds and the disks
        have been idle for idle seconds, the cut comes then. True when it came at the write."""
        end = time.monotonic() + timeout
        with self.cond:
            self.cut_at = n
            if self.writes >= n:
                self._cut_now()
            while self.writes < n and time.monotonic() < end and self.proc.poll() is None:
                if done() and time.monotonic() - self.last_write > idle:
                    break
                self.cond.wait(0.05)
            hit = self.writes >= n
        self.kill()
        return hit

    def wait_exit(self, timeout):
        self.proc.wait(timeout)

    def run(self, command, timeout=30):
        """Runs a shell command on the console; returns its output lines."""
        tag = "%d" % time.monotonic_ns()
        with self.cond:
            start = len(self.console)
        # The console echoes the command (and may wrap it); the quotes keep the echo from
        # matching the end line.
        self.proc.stdin.write(('%s; echo "vg-""%s-end"\n' % (command, tag)).encode())
        self.proc.stdin.flush()
        i = self.wait_for("vg-%s-end" % tag, timeout, start)
        lines = self.console[start:i]
        # Everything up to the wrapped echo of the command belongs to the echo.
        for j, l in enumerate(lines):
            if '"vg-""' in l or ('-end"' in l and tag[-4:] in l):
                start = j + 1
        return lines[start:] if start <= len(lines) else []

    def boot(self, timeout=60):
        """Waits until the hook has run; returns its exit status."""
        i = self.wait_for("vgoggles: hook exit", timeout)
        return int(self.console[i].rsplit(" ", 1)[1])

    def inventory(self):
        """{path: sha256} of every file on both disks, as the board saw them before the hook."""
        a = self.wait_for("vgoggles: inventory begin", 60)
        b = self.wait_for("vgoggles: inventory end", 60, a)
        out = {}
        for line in self.console[a + 1:b]:
            parts = line.split()
            if len(parts) == 2 and len(parts[0]) == 64:
                out[parts[1]] = parts[0]
        return out

    def wait_http(self, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"GET /api/status HTTP/1.0\r\n\r\n")
                    if s.recv(16).startswith(b"HTTP/1."):
                        return True
            except OSError:
                pass
            time.sleep(0.2)
        return False

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def poweroff(self, timeout=30):
        """A clean shutdown: sync and power off."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"sync; poweroff -f\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.kill()


# ---------------------------------------------------------------------------------- command

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    sub.add_parser("fetch")
    c = sub.add_parser("card")
    c.add_argument("--fs", choices=FS_TYPES, default="vfat")
    c.add_argument("--out", required=True, help="card image; the flash goes beside it (.flash)")
    b = sub.add_parser("boot")
    b.add_argument("--fs", choices=FS_TYPES, default="vfat")
    b.add_argument("--port", type=int, default=8080, help="host loopback port of the panel")
    b.add_argument("--card", help="card image to use and keep (made when missing); "
                   "default: a fresh card under build/vgoggles/")
    a = ap.parse_args()
    try:
        if a.cmd == "fetch":
            print(fetch())
            return 0
        kit = Kit()
        if a.cmd == "card" or (a.cmd == "boot" and a.card and not os.path.exists(a.card)):
            out = a.out if a.cmd == "card" else a.card
            card, flash = kit.pristine(a.fs)
            shutil.copy(card, out)
            shutil.copy(flash, out + ".flash")
            if a.cmd == "card":
                print(out)
                return 0
        if a.cmd == "boot":
            if a.card:
                card, flash = a.card, a.card + ".flash"
            else:
                card, flash = kit.new_disks(a.fs, BUILD)
            print("card %s (%s); the panel will be at http://127.0.0.1:%d/ ; "
                  "leave the console with 'exit' (powers off) or Ctrl-A X (power cut)"
                  % (card, a.fs, a.port), flush=True)
            board = Board(kit, card, flash, a.fs, port=a.port, interactive=True)
            return board.proc.wait()
    except Unavailable as e:
        log(str(e))
        return 3


if __name__ == "__main__":
    sys.exit(main())
