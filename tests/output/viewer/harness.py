"""Builds a runnable viewer program from fixture tables and the asset files,
the same way the engine writes disasm_engine.py: the head asset, the tables,
then every other asset in name order."""

import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[3]
ASSETS = ROOT / "src" / "output" / "assets"

# A small instruction set: enough to exercise registers, immediates,
# addresses, relative branches, calls and returns.
FIXTURE_TABLES = """OPCODE_TABLE = {
    0x00: {"mnemonic": "NOP", "length": 1, "category": "NOOP", "operands": [], "confidence": 0.90},
    0x10: {"mnemonic": "Jcc", "length": 2, "category": "Jcc", "operands": [{"type": "pc_rel", "width": 8, "offset": 8}], "confidence": 0.80},
    0x20: {"mnemonic": "CALL", "length": 3, "category": "CALL", "operands": [{"type": "addr", "width": 16, "offset": 8}], "confidence": 0.85},
    0x4C: {"mnemonic": "JMP", "length": 3, "category": "JMP", "operands": [{"type": "addr", "width": 16, "offset": 8}], "confidence": 0.75},
    0x60: {"mnemonic": "RET", "length": 1, "category": "RET", "operands": [], "confidence": 0.95},
    0xA9: {"mnemonic": "LD", "length": 2, "category": "UNARY", "operands": [{"type": "imm", "width": 8, "offset": 8}], "confidence": 0.70},
    0xAA: {"mnemonic": "MOV", "length": 2, "category": "ALU", "operands": [{"type": "reg", "width": 8, "offset": 8}], "confidence": 0.60},
}

REGISTERS = [
    {"name": "A", "width": 8, "index": 0},
    {"name": "X", "width": 8, "index": 1},
]

RESOURCE_DATA_INTERVALS = [
]

SPECIAL_REGS = ["PC", "SP"]

ADDR_MODES = [
    {"name": "Immediate", "syntax": "#imm8"},
]

ISA_INFO = {
    "encoding": "variable",
    "min_length": 1,
    "max_length": 3,
    "reg_count": 2,
    "reg_width": 8,
    "addr_mode_count": 1,
    "opcode_count": 7,
    "confidence": 0.6500,
}

FUNCTIONS = [
    {"name": "sub_0010", "addr": 16, "end_addr": 32, "size": 16},
]

RESOURCES = [
    {"type": "Strings", "count": 0},
    {"type": "APU Registers", "count": 0},
    {"type": "Pattern Data", "count": 0},
    {"type": "Total Refs", "count": 0},
]

REGION_KINDS = {
    0: ("#569CD6", "Regular / Code", "Regular/Code"),
    1: ("#DCDCAA", "Data / Strings / Variables", "Data/Vars"),
    2: ("#CE9178", "Library Code", "Library"),
    3: ("#FF6B6B", "Resources / Images / Audio", "Resource"),
    4: ("#6A9955", "Other / Misc", "Other"),
    5: ("#1E1E1E", "Unexplored / Empty", "Empty"),
}

RESOURCE_TYPE_NAMES = {
    0: "Image",
    1: "Audio",
    2: "Font",
    3: "Archive",
    4: "Text",
    5: "Tile",
    6: "Other",
}

NAV_REGIONS = [
]

RESOURCES_DETAIL = [
]

CODE_DATA_REGIONS = [
]

MAIN_FUNC_ADDR = -1

"""

# The same tables with an evidence model after them, as an evidence-mode run
# writes them: the model loads at 0x8000, knows 0x6C (a big-endian jump) that
# the opcode table lacks, and leaves out 0xAA (MOV), which is then data.
EVIDENCE_TABLES = FIXTURE_TABLES + """EVIDENCE_MODEL = {
    "load_address": 0x8000,
    "big_endian": False,
    "opcodes": {
        0x00: {"length": 1, "flow": "none", "operand": "none", "operand_offset": 0, "operand_bytes": 0, "big_endian": False, "evidence_class": "confident", "confidence": 0.95},
        0x10: {"length": 2, "flow": "branch", "operand": "relative", "operand_offset": 1, "operand_bytes": 1, "big_endian": False, "evidence_class": "probable", "confidence": 0.70},
        0x20: {"length": 3, "flow": "call", "operand": "absolute", "operand_offset": 1, "operand_bytes": 2, "big_endian": False, "evidence_class": "confident", "confidence": 0.97},
        0x4C: {"length": 3, "flow": "jump", "operand": "absolute", "operand_offset": 1, "operand_bytes": 2, "big_endian": False, "evidence_class": "confident", "confidence": 0.93},
        0x60: {"length": 1, "flow": "return", "operand": "none", "operand_offset": 0, "operand_bytes": 0, "big_endian": False, "evidence_class": "confident", "confidence": 0.99},
        0x6C: {"length": 3, "flow": "jump", "operand": "absolute", "operand_offset": 1, "operand_bytes": 2, "big_endian": True, "evidence_class": "guessed", "confidence": 0.30},
        0xA9: {"length": 2, "flow": "none", "operand": "immediate", "operand_offset": 1, "operand_bytes": 1, "big_endian": False, "evidence_class": "guessed", "confidence": 0.40},
    },
}

"""


def asset_text(path):
    """An asset as the engine writes it: line ends as "\\n", ending in one."""
    text = path.read_bytes().decode("utf-8").replace("\r\n", "\n").replace("\r", "\n")
    return text if not text or text.endswith("\n") else text + "\n"


HEAD = asset_text(ASSETS / "head.py")


def program_text(tables=FIXTURE_TABLES):
    parts = [HEAD, tables]
    for path in sorted(ASSETS.glob("*.py")):
        if path.name != "head.py":
            parts.append(asset_text(path))
    return "".join(parts)


def write_program(directory, tables=FIXTURE_TABLES, name="disasm_engine.py"):
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(program_text(tables))
    return path
