"""Decoding core and text modes of the generated viewer program."""

import contextlib
import glob
import importlib.util
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import viewer_testlib as vt


class CoreTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        vt.need_display()  # the program imports tkinter at its head
        cls.tmp = tempfile.mkdtemp(prefix="ostrix_core_")
        cls.de, cls.program = vt.load_program(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_decode_operand(self):
        de = self.de
        cases = [
            # data, offset, operand, length, expected
            (b"\xAA", 0, {"type": "reg", "width": 8, "offset": 8}, 2, ("<?>", 0)),
            (b"\xAA\x01", 0, {"type": "reg", "width": 8, "offset": 8}, 2, ("X", 1)),
            (b"\xAA\x07", 0, {"type": "reg", "width": 8, "offset": 8}, 2, ("R7", 7)),
            (b"\xA9\x05", 0, {"type": "imm", "width": 8, "offset": 8}, 2, ("#0x05", 5)),
            (b"\x20\x34\x12", 0, {"type": "addr", "width": 16, "offset": 8}, 3, ("0x1234", 0x1234)),
            (b"\x20\x34\x12", 0, {"type": "indirect", "width": 16, "offset": 8}, 3, ("[0x1234]", 0x1234)),
            (b"\x20\x05", 0, {"type": "unknown", "width": 8, "offset": 8}, 2, ("0x05", 5)),
            (b"\x20", 0, {"type": "imm", "width": 0, "offset": 8}, 1, ("#0x00", 0)),
            (bytes(16) + b"\x10\xFE", 16, {"type": "pc_rel", "width": 8, "offset": 8}, 2, ("0x0010", 0x10)),
            (b"\x10\x7F", 0, {"type": "pc_rel", "width": 8, "offset": 8}, 2, ("0x0081", 0x81)),
            (b"\x10\xFE\xFF", 0, {"type": "pc_rel", "width": 16, "offset": 8}, 3, ("0x0001", 1)),
        ]
        for data, offset, op, length, expected in cases:
            with self.subTest(op=op, data=data):
                self.assertEqual(de.decode_operand(data, offset, op, length), expected)

    def test_disassemble_decodes_and_cuts(self):
        de = self.de
        data = bytes([0xA9, 0x05, 0xFF, 0x10, 0xFE, 0x20, 0x34])
        ins = de.disassemble(data, 0x8000)
        self.assertEqual([(i.address, i.mnemonic, i.length, i.category) for i in ins], [
            (0x8000, "LD", 2, "UNARY"), (0x8002, "DB", 1, "DATA"),
            (0x8003, "Jcc", 2, "Jcc"), (0x8005, "CALL", 3, "CALL")])
        self.assertEqual(ins[1].operands, [("0xFF", 0xFF)])
        # pc_rel targets are data offsets: the base is not added
        self.assertEqual(ins[2].operands, [("0x0003", 3)])
        # the last instruction runs past the end: raw bytes cut, operand unknown
        self.assertEqual(ins[3].raw_bytes, b"\x20\x34")
        self.assertEqual(ins[3].operands, [("<?>", 0)])
        self.assertEqual(ins[0].confidence, 0.70)

    def test_resource_intervals_are_data_items(self):
        de = self.de
        data = bytes([0xA9]) * 400
        with mock.patch.object(de, "RESOURCE_DATA_INTERVALS", [(330, 500), (2, 300)]):
            ins = de.disassemble(data)
        items = [(i.address, i.mnemonic, i.length) for i in ins]
        self.assertEqual(items[:4], [(0, "LD", 2), (2, "DB", 256), (258, "DB", 42), (300, "LD", 2)])
        self.assertEqual(ins[1].operands, [("0xA9", 0xA9), ("256B", 256)])
        self.assertEqual(ins[1].raw_bytes, data[2:258])
        self.assertEqual(ins[1].category, "DATA")
        # interval cut at the end of the data
        self.assertEqual(items[-1], (330, "DB", 70))
        self.assertTrue(all(i.mnemonic == "LD" for i in ins if 300 <= i.address < 330))

    def test_zero_or_negative_length_entry_covers_one_byte(self):
        de = self.de
        table = {
            0x01: {"mnemonic": "Z", "length": 0, "category": "Jcc",
                   "operands": [{"type": "pc_rel", "width": 8, "offset": 8}], "confidence": 0.5},
            0x02: {"mnemonic": "N", "length": -3, "category": "ALU", "operands": [], "confidence": 0.5},
        }
        with mock.patch.object(de, "OPCODE_TABLE", table):
            ins = de.disassemble(bytes([0x01, 0x05, 0x02, 0x01]))
        self.assertEqual([(i.address, i.mnemonic, i.length, i.raw_bytes) for i in ins], [
            (0, "Z", 1, b"\x01"), (1, "DB", 1, b"\x05"), (2, "N", 1, b"\x02"), (3, "Z", 1, b"\x01")])
        # relative target computed with the corrected length: 0 + 1 + 5
        self.assertEqual(ins[0].operands, [("0x0006", 6)])
        self.assertEqual(ins[3].operands, [("<?>", 0)])

    def test_format_instruction(self):
        de = self.de
        ins = de.disassemble(bytes([0x20, 0x10, 0x00, 0x60]), 0x8000)
        self.assertEqual(de.format_instruction(ins[0]),
                         "0x00008000:  20 10 00                  CALL         0x0010")
        self.assertEqual(de.format_instruction(ins[1]),
                         "0x00008003:  60                        RET          ")


class TextModesTest(unittest.TestCase):
    """--info and --cli: --info as the user runs the written program, the
    tables of --cli cases through the program's own main in this process
    (one interpreter start per case would dominate the suite's time)."""

    @classmethod
    def setUpClass(cls):
        vt.need_display()
        cls.tmp = tempfile.mkdtemp(prefix="ostrix_cli_")
        cls.de, cls.program = vt.load_program(cls.tmp)
        cls.nes = os.path.join(cls.tmp, "game.nes")
        with open(cls.nes, "wb") as f:
            f.write(b"NES\x1a\x02\x01" + bytes(10) + bytes([0xA9, 0x05, 0x20, 0x10, 0x00, 0x60]))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_main(self, *args):
        """main() with argv [program, *args]: (exit status, stdout, stderr)."""
        out, err = io.StringIO(), io.StringIO()
        roots = []
        real_tk = self.de.tk.Tk

        def make_root(*a, **k):
            roots.append(real_tk(*a, **k))
            return roots[-1]

        status = 0
        with mock.patch.object(sys, "argv", [self.program, *args]), \
                mock.patch.object(self.de.tk, "Tk", side_effect=make_root), \
                contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                self.de.main()
            except SystemExit as e:
                status = e.code
        for root in roots:
            root.destroy()
        self.assertEqual(len(roots), 1)  # the root window exists in the text modes too
        return status, out.getvalue(), err.getvalue()

    def test_info(self):
        r = vt.run_program(self.program, "--info")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [
            "ISA: variable-length, 1~3 bytes", "Opcodes: 7, Registers: 2x8-bit", "Confidence: 65.0%"])

    def test_cli_listings(self):
        p = self.program
        cases = [
            # iNES header found, skip 16 and base 0
            ((self.nes,), ["; iNES header detected, skipping 16 bytes (2x16KB PRG)",
                           "0x00000000:  A9 05                     LD           #0x05",
                           "0x00000002:  20 10 00                  CALL         0x0010",
                           "0x00000005:  60                        RET          "]),
            # a given skip turns the header check off; base with automatic base
            ((self.nes, "0x8000", "--skip", "18"), ["0x00008000:  20 10 00                  CALL         0x0010",
                                                     "0x00008003:  60                        RET          "]),
            ((self.nes, "--skip", "0x10"), ["0x00000000:  A9 05                     LD           #0x05",
                                            "0x00000002:  20 10 00                  CALL         0x0010",
                                            "0x00000005:  60                        RET          "]),
            # the last base wins; "--skip 0" still counts as given
            ((self.nes, "1", "--skip", "0", "0x10"), ["0x00000010:  4E                        DB           0x4E"]),
        ]
        for args, expected in cases:
            with self.subTest(args=args[1:]):
                status, out, err = self.run_main("--cli", *args)
                self.assertEqual(status, 0, err)
                self.assertEqual(out.splitlines()[:len(expected)], expected)
        status, out, _ = self.run_main("--cli", self.nes, "1", "--skip", "0", "0x10")
        self.assertEqual(len(out.splitlines()), 19)  # 6 header bytes, 10 NOPs, 3 instructions
        # and once as the user runs it
        r = vt.run_program(p, "--cli", self.nes)
        self.assertEqual((r.returncode, r.stdout.splitlines()), (0, cases[0][1]))

    def test_cli_usage_and_bad_arguments(self):
        p = self.program
        usage = [f"Usage: {p} <binary_file> [base_addr] [--skip N]",
                 f"       {p} --info",
                 f"       {p} --cli <binary_file> [base_addr] [--skip N]"]
        status, out, _ = self.run_main("--cli")
        self.assertEqual((status, out.splitlines()), (1, usage))
        cases = [
            ((self.nes, "--skip"), "Error: --skip needs a value"),
            ((self.nes, "--skip", "ten"), "Error: not a number: ten"),
            ((self.nes, "0x80zz"), "Error: not a number: 0x80zz"),
            ((os.path.join(self.tmp, "missing.bin"),), "Error: cannot read"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                status, out, err = self.run_main("--cli", *args)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(lines[:3], usage)
                self.assertEqual(len(lines), 4, err)
                self.assertTrue(lines[3].startswith(reason), lines[3])

    def test_cli_header_only_file(self):
        short = os.path.join(self.tmp, "short.nes")
        with open(short, "wb") as f:
            f.write(b"NES\x1a")
        status, out, _ = self.run_main("--cli", short)
        self.assertEqual((status, out), (0, "; iNES header detected, skipping 16 bytes (0x16KB PRG)\n"))


def engine_written_program(tmp):
    """disasm_engine.py from OSTRIX_DISASM_ENGINE, or from an engine run
    (OSTRIX_BINARY) over the ROM directory OSTRIX_DEMO_CORPUS."""
    path = os.environ.get("OSTRIX_DISASM_ENGINE")
    if path:
        return path
    binary, corpus = os.environ.get("OSTRIX_BINARY"), os.environ.get("OSTRIX_DEMO_CORPUS")
    if not (binary and corpus and os.path.isdir(corpus)):
        return None
    subprocess.run([binary, "--input", corpus, "--output", tmp, "--mode", "quick"],
                   capture_output=True, timeout=900)
    found = glob.glob(os.path.join(tmp, "output_*", "disasm_engine.py"))
    return found[0] if found else None


class EngineWrittenProgramTest(unittest.TestCase):
    """The program as an engine run wrote it, with tables from a real corpus."""

    def test_compiles_prints_info_and_lists(self):
        vt.need_display()
        tmp = tempfile.mkdtemp(prefix="ostrix_engine_")
        self.addCleanup(shutil.rmtree, tmp, True)
        path = engine_written_program(tmp)
        if not path:
            self.skipTest("set OSTRIX_DISASM_ENGINE, or OSTRIX_BINARY and OSTRIX_DEMO_CORPUS")
        with open(path, encoding="utf-8") as f:
            compile(f.read(), path, "exec")
        r = vt.run_program(path, "--info")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 3)
        self.assertRegex(lines[0], r"^ISA: (fixed|variable)-length, \d+~\d+ bytes$")
        self.assertRegex(lines[1], r"^Opcodes: \d+, Registers: \d+x\d+-bit$")
        self.assertRegex(lines[2], r"^Confidence: \d+\.\d%$")
        corpus = os.environ.get("OSTRIX_DEMO_CORPUS")
        roms = sorted(glob.glob(os.path.join(corpus, "*"))) if corpus else []
        rom = os.environ.get("OSTRIX_DEMO_ROM") or (roms[0] if roms else None)
        if not rom:
            return
        r = vt.run_program(path, "--cli", rom)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1], r"^0x[0-9A-F]{8}:  ")
        # the window of that program loads the ROM and shows it
        spec = importlib.util.spec_from_file_location("engine_written", path)
        de = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(de)
        root = de.tk.Tk()
        self.addCleanup(root.destroy)
        app = de.DisasmApp(root, None)
        app._load_file(rom)
        root.update()
        self.assertGreater(len(app.instructions), 0)
        self.assertTrue(app.file_label.cget("text").startswith("名称: "))
        self.assertRegex(app.text.get("1.0", "1.end"), r"^0x[0-9A-F]{8}:  ")


if __name__ == "__main__":
    unittest.main()
