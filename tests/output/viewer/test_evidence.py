"""The program of an evidence-mode run: it decodes with the evidence model
(lengths, flow classes, operand fields, byte order), starts at the induced
load address and marks each instruction with its evidence class."""

import ast
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
import viewer_testlib as vt

# Decoded with harness.EVIDENCE_TABLES at 0x8000:
#   0x8000 LD #0x05 (guessed)     0x8002 CALL 0x8010
#   0x8005 Jcc 0x8002 (relative)  0x8007 JMP 0x800A (stays JMP)
#   0x800A JMP 0x8000 (big-endian, not in the opcode table)
#   0x800D DB 0xAA (not in the model's set)   0x800E NOP NOP
#   0x8010 LD #0x10               0x8012 RET
EVIDENCE_ROM = bytes([0xA9, 0x05, 0x20, 0x10, 0x80, 0x10, 0xFB, 0x4C, 0x0A, 0x80,
                      0x6C, 0x80, 0x00, 0xAA, 0x00, 0x00, 0xA9, 0x10, 0x60])
NES_EVIDENCE_ROM = b"NES\x1a\x01\x00" + bytes(10) + EVIDENCE_ROM


class EvidenceDecodingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        vt.need_display()  # the program imports tkinter at its head
        cls.tmp = tempfile.mkdtemp(prefix="ostrix_evidence_")
        cls.de, cls.program = vt.load_program(cls.tmp, harness.EVIDENCE_TABLES)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_decodes_with_the_model(self):
        de = self.de
        self.assertEqual(de.default_base_address(), 0x8000)
        listing = de.decode_listing(EVIDENCE_ROM, de.default_base_address())
        got = [(i.address, i.mnemonic, i.length, i.category, [v for _, v in i.operands], i.evidence)
               for i in listing]
        self.assertEqual(got, [
            (0x8000, "LD", 2, "UNARY", [5], "guessed"),
            (0x8002, "CALL", 3, "CALL", [0x8010], "confident"),
            (0x8005, "Jcc", 2, "Jcc", [0x8002], "probable"),
            (0x8007, "JMP", 3, "JMP", [0x800A], "confident"),
            (0x800A, "JMP", 3, "JMP", [0x8000], "guessed"),
            (0x800D, "DB", 1, "DATA", [0xAA], ""),
            (0x800E, "NOP", 1, "NOOP", [], "confident"),
            (0x800F, "NOP", 1, "NOOP", [], "confident"),
            (0x8010, "LD", 2, "UNARY", [0x10], "guessed"),
            (0x8012, "RET", 1, "RET", [], "confident"),
        ])
        # the record sweep of the text modes decodes the same way
        self.assertEqual([(i.address, i.operands, i.evidence) for i in de.disassemble(EVIDENCE_ROM, 0x8000)],
                         [(i.address, i.operands, i.evidence) for i in listing])
        self.assertEqual(de.format_instruction(listing[1]),
                         "0x00008002:  20 10 80                  CALL         0x8010  [confident]")

    def test_cli_starts_at_the_load_address(self):
        nes = os.path.join(self.tmp, "game.nes")
        with open(nes, "wb") as f:
            f.write(NES_EVIDENCE_ROM)
        r = vt.run_program(self.program, "--cli", nes)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[:3], [
            "; iNES header detected, skipping 16 bytes (1x16KB PRG)",
            "0x00008000:  A9 05                     LD           #0x05  [guessed]",
            "0x00008002:  20 10 80                  CALL         0x8010  [confident]",
        ])
        # a base given on the command line moves relative targets with it
        r = vt.run_program(self.program, "--cli", nes, "0x100")
        self.assertIn("0x00000105:  10 FB                     Jcc          0x0102  [probable]",
                      r.stdout.splitlines())


# The evidence tables with a prefix byte 0xDD: 4 bytes before 0x21, 3 before
# 0x7E, and its own length 2 before any other second byte.
PREFIX_TABLES = harness.EVIDENCE_TABLES.replace(
    '    "opcodes": {\n',
    '    "opcodes": {\n'
    '        0xDD: {"length": 2, "flow": "none", "operand": "none", "operand_offset": 0, "operand_bytes": 0,'
    ' "big_endian": False, "evidence_class": "confident", "confidence": 0.90,'
    ' "prefix_lengths": {0x21: 4, 0x7E: 3}},\n', 1)
PREFIX_ROM = bytes([0xDD, 0x21, 0x34, 0x12, 0xDD, 0x7E, 0x05, 0xDD, 0xE5, 0x60, 0xDD])


class PrefixDecodingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        vt.need_display()
        cls.tmp = tempfile.mkdtemp(prefix="ostrix_prefix_")
        cls.de, _ = vt.load_program(cls.tmp, PREFIX_TABLES)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_length_follows_the_second_byte(self):
        # the last prefix has no second byte: its own length, cut by the file end
        expected = [(0x8000, 4), (0x8004, 3), (0x8007, 2), (0x8009, 1), (0x800A, 2)]
        listing = self.de.decode_listing(PREFIX_ROM, 0x8000)
        self.assertEqual([(i.address, i.length) for i in listing], expected)
        self.assertEqual(listing[4].raw_bytes, b"\xdd")
        # the record sweep of the text modes decodes the same way
        records = self.de.disassemble(PREFIX_ROM, 0x8000)
        self.assertEqual([(i.address, i.length, i.raw_bytes) for i in records],
                         [(i.address, i.length, i.raw_bytes) for i in listing])


# The evidence tables of a run that placed a second sample, "high.nes", at 0xC000.
PLACED_TABLES = harness.EVIDENCE_TABLES.replace(
    '    "load_address": 0x8000,\n',
    '    "load_address": 0x8000,\n'
    f'    "samples": {{(b"game.nes", {len(NES_EVIDENCE_ROM)}): 0x8000, (b"high.nes", {len(NES_EVIDENCE_ROM)}): 0xC000}},\n',
    1)


class SampleBaseTest(vt.AppTestCase):
    """A file the run analysed opens at its own load address, in the window
    and on the command line; a base the user gives stays."""
    tables = PLACED_TABLES
    rom = NES_EVIDENCE_ROM
    rom_name = "high.nes"

    def test_each_sample_at_its_own_base(self):
        app = self.app
        self.assertEqual((app.base_entry.get(), app.base_addr), ("0xC000", 0xC000))
        self.assertEqual(app.instructions.address(1), 0xC002)
        # a file of another size is not that sample: the first sample's base
        other = os.path.join(self.tmp, "other", "high.nes")
        os.makedirs(os.path.dirname(other), exist_ok=True)
        with open(other, "wb") as f:
            f.write(NES_EVIDENCE_ROM + b"\x00")
        app._load_file(other)
        self.pump()
        self.assertEqual(app.base_addr, 0x8000)
        r = vt.run_program(self.program, "--cli", self.rom_path)
        self.assertIn("0x0000C002:  20 10 80                  CALL         0x8010  [confident]", r.stdout.splitlines())
        # a typed base holds for every file opened after it
        app.base_entry.delete(0, "end")
        app.base_entry.insert(0, "0x100")
        app._load_file(self.rom_path)
        self.pump()
        self.assertEqual(app.base_addr, 0x100)
        self.assertEqual(app.base_entry.get(), "0x100")


# A sample of two 16-byte banks at 0x8000 and 0xC000, as the run placed it:
#   0x8000 CALL 0xC005   0x8003 RET   NOP ...
#   0xC000 LD #0x01      0xC002 Jcc 0xC000 (relative, in its own bank)
#   0xC004 RET           0xC005 CALL 0x8000   NOP ...
BANKED_ROM = (bytes([0x20, 0x05, 0xC0, 0x60]) + bytes(12)
              + bytes([0xA9, 0x01, 0x10, 0xFC, 0x60, 0x20, 0x00, 0x80]) + bytes(8))
BANKED_TABLES = harness.EVIDENCE_TABLES.replace(
    '    "load_address": 0x8000,\n',
    '    "load_address": 0x8000,\n'
    f'    "samples": {{(b"banked.bin", {len(BANKED_ROM)}): {{"address": 0x8000, "bank_size": 16,'
    ' "banks": [0x8000, 0xC000], "mirrored_size": 0}},\n',
    1)


class BankedSampleTest(unittest.TestCase):
    """A banked sample lists each bank at its own window, and its operands
    resolve in their own bank first."""

    @classmethod
    def setUpClass(cls):
        vt.need_display()
        cls.tmp = tempfile.mkdtemp(prefix="ostrix_banked_")
        cls.de, cls.program = vt.load_program(cls.tmp, BANKED_TABLES)
        cls.rom_path = os.path.join(cls.tmp, "banked.bin")
        with open(cls.rom_path, "wb") as f:
            f.write(BANKED_ROM)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_placement_resolves_like_the_engine(self):
        P = self.de.Placement
        two = P(0x8000, 0x10, [0x8000, 0xC000])
        switched = P(0x8000, 0x10, [0x8000, 0x8000, 0xC000])  # two banks share one window
        cases = [
            (P(0x8000), 0x8005, None, 5), (P(0x8000), 0x7FFF, None, None),
            (P(0x8000, mirrored_size=0x10), 0x8012, None, 2),
            (two, 0xC003, None, 0x13), (two, 0xC003, 0, 0x13), (two, 0x9000, None, None),
            (switched, 0x8004, 0x14, 0x14), (switched, 0x8004, 0x24, None), (switched, 0x8004, None, 4),
            (switched, 0xC001, 0x04, 0x21),
        ]
        for place, addr, near, offset in cases:
            with self.subTest(banks=place.banks, addr=hex(addr), near=near):
                self.assertEqual(place.offset_of(addr, near), offset)
        self.assertEqual([switched.address_of(o) for o in (0, 0x14, 0x2F, 0x35)], [0x8000, 0x8004, 0xC00F, 0xC015])

    def test_banks_listed_at_their_windows(self):
        de = self.de
        place = de.placement_for(self.rom_path, len(BANKED_ROM), de.default_base_address(self.rom_path, len(BANKED_ROM)))
        listing = de.decode_listing(BANKED_ROM, place)
        got = {i.address: (i.mnemonic, [v for _, v in i.operands]) for i in listing if i.mnemonic != "NOP"}
        self.assertEqual(got, {0x8000: ("CALL", [0xC005]), 0x8003: ("RET", []), 0xC000: ("LD", [1]),
                               0xC002: ("Jcc", [0xC000]), 0xC004: ("RET", []), 0xC005: ("CALL", [0x8000])})
        self.assertEqual(listing.offs[listing.index_of(0xC005, near=0)], 0x15)
        # the command line lists it so, unless another base is given
        lines = vt.run_program(self.program, "--cli", self.rom_path).stdout.splitlines()
        self.assertIn("0x0000C002:  10 FC                     Jcc          0xC000  [probable]", lines)
        lines = vt.run_program(self.program, "--cli", self.rom_path, "0x100").stdout.splitlines()
        self.assertIn("0x00000112:  10 FC                     Jcc          0x0110  [probable]", lines)


class BankedWindowTest(vt.AppTestCase):
    tables = BANKED_TABLES
    rom = BANKED_ROM
    rom_name = "banked.bin"

    def test_window_reads_each_bank(self):
        lines = self.listing_lines()
        # the call's peek reads the second bank, where 0xC005 lies
        self.assertEqual(lines[0], "0x00008000:  20 05 C0                  CALL        0xC005"
                                   " ──CALL► 0xC005  ; [0xC005]=20 00 80 00  [confident]")
        self.assertTrue(any(line.startswith("0x0000C002:  10 FC") for line in lines), lines)
        self.assertEqual(self.app._file_offset(0xC005), 0x15)


class EvidenceWindowTest(vt.AppTestCase):
    tables = harness.EVIDENCE_TABLES
    rom = NES_EVIDENCE_ROM
    rom_name = "game.nes"

    def test_listing_at_the_load_address(self):
        app = self.app
        self.assertEqual((app.base_entry.get(), app.base_addr, app.skip), ("0x8000", 0x8000, 16))
        lines = self.listing_lines()
        self.assertEqual(lines[0], "0x00008000:  A9 05                     LD          #0x05  █░  [guessed]")
        # the call names its target at the load address; the peek reads past the header
        self.assertEqual(lines[1], "0x00008002:  20 10 80                  CALL        0x8010"
                                   " ──CALL► 0x8010  ; [0x8010]=A9 10 60  [confident]")
        self.assertIn("evidence_confident", app.text.tag_names(f"2.{len(lines[1]) - 3}"))
        self.assertEqual(app.instructions.category(3), "JMP")
        # jump arrows and cross references find the targets in the listing
        for target in (0x8010, 0x8002, 0x800A, 0x8000):
            self.assertIn(target, app.addr_map)
        app.xref_panel.show(0x8010)
        rows = [app.xref_panel.tree.item(r, "values") for r in app.xref_panel.tree.get_children()]
        self.assertEqual(rows[1][:3], ("0x8002", "call", "CALL"))
        self.pump()
        self.assertTrue(app.arrow_canvas.find_all())


class EvidenceRunTest(unittest.TestCase):
    """One evidence-mode run of the engine on the demo corpus (OSTRIX_BINARY,
    OSTRIX_DEMO_CORPUS): its program lists a sample from the induced load
    address and decodes calls with the lengths the model gives them."""

    def test_cli_follows_the_model(self):
        vt.need_display()
        binary, corpus = os.environ.get("OSTRIX_BINARY"), os.environ.get("OSTRIX_DEMO_CORPUS")
        if not (binary and corpus and os.path.isdir(corpus)):
            self.skipTest("set OSTRIX_BINARY and OSTRIX_DEMO_CORPUS")
        tmp = tempfile.mkdtemp(prefix="ostrix_evidence_run_")
        self.addCleanup(shutil.rmtree, tmp, True)
        subprocess.run([binary, "--input", corpus, "--output", tmp, "--induction", "evidence", "--mode", "quick"],
                       capture_output=True, timeout=900)
        found = glob.glob(os.path.join(tmp, "output_*", "disasm_engine.py"))
        self.assertTrue(found, "the run wrote no disasm_engine.py")
        with open(found[0], encoding="utf-8") as f:
            tree = ast.parse(f.read())
        # the head's EVIDENCE_MODEL = None comes first, the run's model after the tables
        model = [ast.literal_eval(n.value) for n in tree.body
                 if isinstance(n, ast.Assign) and getattr(n.targets[0], "id", "") == "EVIDENCE_MODEL"][-1]
        self.assertIsNotNone(model)
        load = model["load_address"]
        rom = sorted(glob.glob(os.path.join(corpus, "*.nes")))[0]
        r = vt.run_program(found[0], "--cli", rom)
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = [line for line in r.stdout.splitlines() if not line.startswith(";")]
        self.assertTrue(listed)
        self.assertTrue(listed[0].startswith(f"0x{load:08X}:  "), listed[0])
        line_re = re.compile(r"^0x([0-9A-F]{8}):  ((?:[0-9A-F]{2} )*[0-9A-F]{2}) +(\S+) +(.*)$")
        decoded = 0
        for line in listed:
            m = line_re.match(line)
            self.assertIsNotNone(m, line)
            addr = int(m.group(1), 16)
            self.assertGreaterEqual(addr, load)
            raw = bytes.fromhex(m.group(2))
            entry = model["opcodes"].get(raw[0])
            if m.group(3) == "DB" or entry is None:
                continue
            decoded += 1
            # as long as the model says, marked with its evidence class
            self.assertEqual(len(raw), entry["length"], line)
            self.assertTrue(line.endswith(f"  [{entry['evidence_class']}]"), line)
            field = raw[entry["operand_offset"]:entry["operand_offset"] + entry["operand_bytes"]]
            if len(field) < entry["operand_bytes"]:
                continue
            if entry["operand"] == "absolute":
                # an absolute call or jump names the address in the model's byte order
                word = int.from_bytes(field, "big" if entry["big_endian"] else "little")
                self.assertIn(f"0x{word:04X}", m.group(4), line)
            elif entry["operand"] == "relative" and entry["operand_bytes"] == 1:
                # a relative one names the address it reaches
                target = addr + entry["length"] + int.from_bytes(field, "little", signed=True)
                self.assertIn(f"0x{target:04X}", m.group(4), line)
        self.assertGreater(decoded, 0)

if __name__ == "__main__":
    unittest.main()
