"""Shared helpers for the viewer tests: build the program from the fixture
tables, import it as a module, drive a window without blocking dialogs."""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
ARTIFACTS = os.environ.get("OSTRIX_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "ostrix_viewer_artifacts")


def need_display():
    if not os.environ.get("DISPLAY"):
        raise unittest.SkipTest("no X display (run under xvfb-run)")
    try:
        import tkinter  # noqa: F401
    except ImportError:
        raise unittest.SkipTest("tkinter missing")


def build_program(directory, tables=harness.FIXTURE_TABLES):
    return harness.write_program(directory, tables)


_module_count = 0


def load_program(directory, tables=harness.FIXTURE_TABLES):
    """Writes the program and imports it as a fresh module."""
    global _module_count
    path = build_program(directory, tables)
    _module_count += 1
    spec = importlib.util.spec_from_file_location(f"disasm_engine_{_module_count}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module, path


def run_program(path, *args):
    return subprocess.run([sys.executable, path, *args], capture_output=True, text=True, timeout=60)


# Listing fixture ROM (base 0, no header), used with harness.FIXTURE_TABLES:
#   0x00 LD #0x05   (0.70)        0x02 MOV X (0.60)
#   0x04 CALL 0x0010              0x07 JMP 0x000A (next instruction: stays JMP)
#   0x0A Jcc 0x000A (0.80)        0x0C JMP 0x0000 (becomes Jcc, 0.75)
#   0x0F NOP                      0x10 LD #0x10   0x12 RET
#   0x13 20 undecodable bytes     0x27 RET
#   0x28 NOP x 200                0xF0 NOP, 0xF1 JMP 0x00F0 (last: stays JMP)
LISTING_ROM = (bytes([0xA9, 0x05, 0xAA, 0x01, 0x20, 0x10, 0x00, 0x4C, 0x0A, 0x00,
                      0x10, 0xFE, 0x4C, 0x00, 0x00, 0x00, 0xA9, 0x10, 0x60])
               + bytes(range(0xC0, 0xD4))
               + bytes([0x60]) + bytes(200) + bytes([0x00, 0x4C, 0xF0, 0x00]))
assert len(LISTING_ROM) == 0xF4


class Dialogs:
    """Replaces the blocking message boxes and file/input dialogs; records calls."""

    def __init__(self, module):
        self.calls = []
        self.answers = {}
        self._patches = []
        for owner, names in ((module.messagebox, ("showinfo", "showerror", "showwarning")),
                             (module.filedialog, ("askopenfilename", "asksaveasfilename", "askdirectory")),
                             (module.simpledialog, ("askstring",))):
            for name in names:
                p = mock.patch.object(owner, name, side_effect=self._make(name))
                p.start()
                self._patches.append(p)

    def _make(self, name):
        def fake(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.answers.get(name)
        return fake

    def last(self, name):
        for call in reversed(self.calls):
            if call[0] == name:
                return call
        return None

    def stop(self):
        for p in self._patches:
            p.stop()


class AppTestCase(unittest.TestCase):
    """One window per test class, built from the fixture program."""

    tables = harness.FIXTURE_TABLES
    rom = LISTING_ROM
    rom_name = "listing.bin"

    @classmethod
    def setUpClass(cls):
        need_display()
        cls.tmp = tempfile.mkdtemp(prefix="ostrix_viewer_")
        cls.de, cls.program = load_program(cls.tmp, cls.tables)
        cls.rom_path = os.path.join(cls.tmp, cls.rom_name)
        with open(cls.rom_path, "wb") as f:
            f.write(cls.rom)
        cls.dialogs = Dialogs(cls.de)
        cls.root = cls.de.tk.Tk()
        cls.app = cls.de.DisasmApp(cls.root, None)
        cls.pump()
        cls.app._load_file(cls.rom_path)
        cls.pump()

    @classmethod
    def tearDownClass(cls):
        cls.dialogs.stop()
        try:
            cls.root.destroy()
        except Exception:
            pass
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def pump(cls, seconds=0.35):
        """Lets pending layout and after() callbacks run."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            cls.root.update()
            time.sleep(0.01)

    def listing_lines(self):
        return self.app.text.get("1.0", "end-1c").split("\n")

    def line_of(self, addr):
        prefix = f"0x{addr:08X}:"
        for n, line in enumerate(self.listing_lines(), 1):
            if line.startswith(prefix):
                return n
        return None

    def screenshot(self, name):
        """Saves the whole virtual screen when ImageMagick is at hand."""
        if not shutil.which("import"):
            return None
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        self.pump(0.3)
        subprocess.run(["import", "-window", "root", path], capture_output=True, timeout=30)
        return path
