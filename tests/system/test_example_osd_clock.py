"""The example on-screen clock, run natively against the substitute goggles."""
import os
import signal
import subprocess
import time

import pytest

from harness import wait_for

SRC = os.environ.get("SVK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
APP = os.environ.get("EXAMPLE_OSD_CLOCK_BIN")
SIM = os.environ.get("SVK_RI2C_SIM_LIB")

MS_OFF, SCREEN_OFF, SIZE = 0, 65536, 65808   # devices/svk_ri2c_sim.h
FONT = " %./0123456789:@ABCDEFGHIJKLMNOPQRSTUVWXYZ"

pytestmark = pytest.mark.skipif(not APP or not SIM, reason="run through ctest")


class Goggles:
    def __init__(self, tmp):
        self.dir = tmp
        self.state = tmp / "goggles.state"
        self.log = tmp / "xfer.log"
        self.regs = tmp / "regs"
        self.screen = tmp / "screen.txt"
        self.set("mode=normal")

    def set(self, lines):
        self.state.write_text(f"{lines}\nlog={self.log}\nregs={self.regs}\nscreen={self.screen}\n")

    def env(self):
        env = dict(os.environ)
        env["LD_PRELOAD"] = SIM
        env["SVK_RI2C_SIM"] = str(self.state)
        # Under the sanitizer preset the preloaded device comes before the sanitizer runtime.
        env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0")
        return env

    def _regs(self):
        data = self.regs.read_bytes() if self.regs.exists() else b""
        return data if len(data) == SIZE else bytes(SIZE)

    def ms(self, reg):
        return self._regs()[MS_OFF + reg]

    def row_text(self, row, col, n):
        """The characters the chip holds in a run of cells ("" for a never-written cell)."""
        regs = self._regs()
        out = ""
        for c in range(col, col + n):
            g = regs[SCREEN_OFF + row * 32 + c]
            out += FONT[g - 0x80] if 0x80 <= g < 0x80 + len(FONT) else "_"
        return out


@pytest.fixture
def goggles(tmp_path):
    return Goggles(tmp_path)


def run(goggles, *args, timeout=10):
    return subprocess.run([APP, *args], env=goggles.env(), capture_output=True, text=True,
                          timeout=timeout)


def utc_now():
    return time.strftime("%H:%M:%S", time.gmtime())


def test_once_draws_the_time_and_switches_the_overlay_on(goggles):
    before = utc_now()
    r = run(goggles, "--once", "--utc", "--row", "2", "--col", "10")
    after = utc_now()
    assert r.returncode == 0, r.stderr
    assert goggles.row_text(2, 10, 8) in (before, after)
    # The text dump shows the same cells, framed, blank where nothing was drawn.
    dump = goggles.screen.read_text().split("\n")
    assert dump[0] == dump[9] == "+" + "-" * 32 + "+" and dump[10:] == [""]
    assert dump[3] == "|" + " " * 10 + goggles.row_text(2, 10, 8) + " " * 14 + "|"
    assert dump[1:3] + dump[4:9] == ["|" + " " * 32 + "|"] * 7
    assert goggles.ms(0x0A01) & 1 == 1
    # The window went to its default place: y0 401, x0 690, y1 657, x1 1202.
    assert [goggles.ms(0x0A08 + i) for i in range(4)] == [0x91, 0x01, 0xB2, 0x02]
    assert [goggles.ms(0x0A04 + i) for i in range(4)] == [0x91, 0x02, 0xB2, 0x04]
    assert "stopped, 8 cells written, 0 failed" in r.stdout
    assert "mode: LT8668 B7=0x01" in r.stderr


def test_manifest_arguments_are_accepted_and_its_modes_allow_normal(goggles):
    lines = (open(os.path.join(SRC, "examples/osd_clock/manifest")).read()).split("\n")
    fields = dict(l.split("=", 1) for l in lines if "=" in l)
    assert set(fields) == {"desc", "version", "args", "modes", "background"}
    assert fields["modes"] == "normal"
    r = run(goggles, *fields["args"].split(), "--once", "--utc")
    assert r.returncode == 0, r.stderr
    assert goggles.row_text(0, 24, 8)[2] == ":"


def test_sigterm_blanks_the_clock_and_restores_the_overlay_switch(goggles):
    p = subprocess.Popen([APP, "--row", "5", "--col", "3"], env=goggles.env(),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: goggles.row_text(5, 3, 8)[2::3] == "::", 5, 0.05)
        assert goggles.row_text(5, 3, 8)[2::3] == "::"
        assert goggles.ms(0x0A01) & 1 == 1
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=5)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err
    assert goggles.row_text(5, 3, 8) == " " * 8
    assert goggles.ms(0x0A01) & 1 == 0, "the overlay was off before the clock started"
    assert "osd_clock: stopped," in out and " 0 failed" in out


def test_a_second_tick_redraws_only_changed_digits(goggles):
    r = run(goggles, "--seconds", "2", "--utc", "--row", "1", "--col", "0")
    assert r.returncode == 0, r.stderr
    glyph_writes = [l for l in goggles.log.read_text().splitlines()
                    if l.startswith("wr bus=2 addr=0x5b len=15 w=1e0a")]
    # First drawing: 8 cells; each later second changes one to a few digits, never all eight;
    # the end blanks 8 cells.
    drawn = len(glyph_writes) - 8 - 8
    assert 1 <= drawn <= 3 * 6, glyph_writes
    assert goggles.row_text(1, 0, 8) == " " * 8


@pytest.mark.parametrize("state,args,message", [
    ("mode=hdmi", [], "ODMOWA: tryb gogli=2, apka wymaga=1 (0=? 1=NORMAL 2=HDMI 3=AV)\n"),
    ("mode=normal", ["--mode", "av"], "ODMOWA: tryb gogli=1, apka wymaga=3"),
    ("mode=absent", [], "mode_gate: brak transportu i2c \u2014 ODMOWA\n"),
])
def test_refuses_outside_its_mode_and_draws_nothing(goggles, state, args, message):
    goggles.set(state)
    r = run(goggles, "--once", *args)
    assert r.returncode == 1
    assert message in r.stderr
    assert goggles.row_text(0, 24, 8) == "_" * 8


def test_runs_in_the_mode_it_is_asked_for(goggles):
    goggles.set("mode=hdmi")
    r = run(goggles, "--once", "--mode", "hdmi", "--utc")
    assert r.returncode == 0, r.stderr
    assert goggles.row_text(0, 24, 8)[2] == ":"


@pytest.mark.parametrize("args", [["--row", "8"], ["--col", "25"], ["--row"], ["--mode", "x"],
                                  ["--seconds", "0"], ["--bogus"], ["--col", "3x"]])
def test_bad_arguments_are_a_usage_error(goggles, args):
    r = run(goggles, *args)
    assert r.returncode == 2
    assert r.stderr.startswith("usage: osd_clock")
    assert not goggles.log.exists()
