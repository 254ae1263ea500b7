OPCODE_TABLE = {
    0x00: {
        "mnemonic": "Jcc_R0-R12",
        "length": 2,
        "category": "Jcc",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.94
    },
    0x01: {
        "mnemonic": "Jcc_R0-R12",
        "length": 2,
        "category": "Jcc",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.95
    },
    0x02: {
        "mnemonic": "NOP_R0-R8",
        "length": 1,
        "category": "NOOP",
        "operands": [],
        "confidence": 0.76
    },
    0x03: {
        "mnemonic": "Jcc_R0-R12",
        "length": 2,
        "category": "Jcc",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 1.00
    },
    0x04: {
        "mnemonic": "Jcc_R0-R12",
        "length": 2,
        "category": "Jcc",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.95
    },
    0x05: {
        "mnemonic": "Jcc_R0-R12",
        "length": 2,
        "category": "Jcc",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 1.00
    },
    0x06: {
        "mnemonic": "NOP_R0-R8",
        "length": 1,
        "category": "NOOP",
        "operands": [],
        "confidence": 0.67
    },
    0x07: {
        "mnemonic": "NOP_R0-R8",
        "length": 1,
        "category": "NOOP",
        "operands": [],
        "confidence": 0.65
    },
    0x08: {
        "mnemonic": "MOV",
        "length": 1,
        "category": "MEM",
        "operands": [],
        "confidence": 0.22
    },
    0x09: {
        "mnemonic": "ST",
        "length": 3,
        "category": "MEM",
        "operands": [{"type": "addr", "width": 16, "offset": 8}],
        "confidence": 0.20
    },
    0x0A: {
        "mnemonic": "MOV",
        "length": 2,
        "category": "MEM",
        "operands": [{"type": "unknown", "width": 8, "offset": 8}],
        "confidence": 0.16
    },
    0x10: {
        "mnemonic": "Jcc_R0-R12",
        "length": 2,
        "category": "Jcc",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 1.00
    },
    0x20: {
        "mnemonic": "CALL",
        "length": 2,
        "category": "CALL",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.55
    },
    0x29: {
        "mnemonic": "CALL",
        "length": 2,
        "category": "CALL",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.61
    },
    0x30: {
        "mnemonic": "CALL",
        "length": 3,
        "category": "CALL",
        "operands": [{"type": "addr", "width": 16, "offset": 8}],
        "confidence": 0.85
    },
    0x40: {
        "mnemonic": "NOP_R0-R8",
        "length": 1,
        "category": "NOOP",
        "operands": [],
        "confidence": 0.64
    },
    0x41: {
        "mnemonic": "LD",
        "length": 2,
        "category": "UNARY",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.75
    },
    0x43: {
        "mnemonic": "ST",
        "length": 3,
        "category": "MEM",
        "operands": [{"type": "addr", "width": 16, "offset": 8}],
        "confidence": 0.70
    },
    0x44: {
        "mnemonic": "NOP_R0-R8",
        "length": 1,
        "category": "NOOP",
        "operands": [],
        "confidence": 0.70
    },
    0x45: {
        "mnemonic": "NOP_R0-R8",
        "length": 1,
        "category": "NOOP",
        "operands": [],
        "confidence": 0.70
    },
    0x46: {
        "mnemonic": "ST",
        "length": 3,
        "category": "MEM",
        "operands": [{"type": "addr", "width": 16, "offset": 8}],
        "confidence": 0.70
    },
    0x48: {
        "mnemonic": "ST",
        "length": 3,
        "category": "MEM",
        "operands": [{"type": "addr", "width": 16, "offset": 8}],
        "confidence": 0.20
    },
    0x49: {
        "mnemonic": "MOV",
        "length": 1,
        "category": "MEM",
        "operands": [],
        "confidence": 0.20
    },
    0x4C: {
        "mnemonic": "Jcc_R0-R12",
        "length": 2,
        "category": "Jcc",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 1.00
    },
    0x52: {
        "mnemonic": "Jcc_R0-R12",
        "length": 2,
        "category": "Jcc",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 1.00
    },
    0x53: {
        "mnemonic": "MOV",
        "length": 1,
        "category": "MEM",
        "operands": [],
        "confidence": 0.20
    },
    0x54: {
        "mnemonic": "NOP_R0-R8",
        "length": 1,
        "category": "NOOP",
        "operands": [],
        "confidence": 0.70
    },
    0x60: {
        "mnemonic": "Jcc_R0-R12",
        "length": 2,
        "category": "Jcc",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.97
    },
    0x69: {
        "mnemonic": "ST",
        "length": 3,
        "category": "MEM",
        "operands": [{"type": "addr", "width": 16, "offset": 8}],
        "confidence": 0.60
    },
    0x85: {
        "mnemonic": "Jcc_R0-R12",
        "length": 2,
        "category": "Jcc",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.95
    },
    0x8D: {
        "mnemonic": "CALL",
        "length": 2,
        "category": "CALL",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.61
    },
    0x8E: {
        "mnemonic": "LD",
        "length": 2,
        "category": "UNARY",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.86
    },
    0x90: {
        "mnemonic": "MOV",
        "length": 2,
        "category": "MEM",
        "operands": [{"type": "unknown", "width": 8, "offset": 8}],
        "confidence": 0.20
    },
    0x95: {
        "mnemonic": "ST",
        "length": 3,
        "category": "MEM",
        "operands": [{"type": "addr", "width": 16, "offset": 8}],
        "confidence": 0.85
    },
    0xA2: {
        "mnemonic": "CALL",
        "length": 2,
        "category": "CALL",
        "operands": [{"type": "pc_rel", "width": 8, "offset": 8}],
        "confidence": 0.93
    },
    0xA5: {
        "mnemonic": "CALL",
        "length": 2,
        "category": "CALL",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.56
    },
    0xA9: {
        "mnemonic": "CALL",
        "length": 2,
        "category": "CALL",
        "operands": [{"type": "pc_rel", "width": 8, "offset": 8}],
        "confidence": 0.88
    },
    0xAA: {
        "mnemonic": "CALL",
        "length": 3,
        "category": "CALL",
        "operands": [{"type": "addr", "width": 16, "offset": 8}],
        "confidence": 0.93
    },
    0xBD: {
        "mnemonic": "CALL",
        "length": 2,
        "category": "CALL",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.61
    },
    0xC0: {
        "mnemonic": "RET",
        "length": 1,
        "category": "RET",
        "operands": [],
        "confidence": 0.85
    },
    0xC1: {
        "mnemonic": "MOV",
        "length": 1,
        "category": "MEM",
        "operands": [],
        "confidence": 0.20
    },
    0xC9: {
        "mnemonic": "CALL",
        "length": 2,
        "category": "CALL",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.55
    },
    0xD0: {
        "mnemonic": "LD",
        "length": 2,
        "category": "UNARY",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.85
    },
    0xE6: {
        "mnemonic": "CALL",
        "length": 2,
        "category": "CALL",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.55
    },
    0xE8: {
        "mnemonic": "NOP_R0-R8",
        "length": 1,
        "category": "NOOP",
        "operands": [],
        "confidence": 0.65
    },
    0xF0: {
        "mnemonic": "LD",
        "length": 2,
        "category": "UNARY",
        "operands": [{"type": "imm", "width": 8, "offset": 8}],
        "confidence": 0.90
    },
}

REGISTERS = [
    {"name": "R0", "width": 16, "index": 0},
    {"name": "R1", "width": 16, "index": 1},
    {"name": "R2", "width": 16, "index": 2},
    {"name": "R3", "width": 16, "index": 3},
    {"name": "R4", "width": 16, "index": 4},
    {"name": "R5", "width": 16, "index": 5},
    {"name": "R6", "width": 16, "index": 6},
    {"name": "R7", "width": 16, "index": 7},
]

RESOURCE_DATA_INTERVALS = [
    (16400, 24592),
]

SPECIAL_REGS = ["PC", "SP", "FLAGS"]

ADDR_MODES = [
    {"name": "Immediate", "syntax": "#imm"},
    {"name": "Implied", "syntax": "--"},
    {"name": "Absolute", "syntax": "addr16"},
    {"name": "PC-Relative", "syntax": "rel"},
]

ISA_INFO = {
    "encoding": "variable",
    "min_length": 1,
    "max_length": 3,
    "reg_count": 8,
    "reg_width": 16,
    "addr_mode_count": 4,
    "opcode_count": 46,
    "confidence": 0.2532,
}

FUNCTIONS = [
    {"name": "sub_000F", "addr": 15, "end_addr": 32, "size": 17},
    {"name": "sub_0040", "addr": 64, "end_addr": 91, "size": 27},
    {"name": "sub_0066", "addr": 102, "end_addr": 141, "size": 39},
    {"name": "main", "addr": 192, "end_addr": 200, "size": 8},
    {"name": "sub_00E7", "addr": 231, "end_addr": 244, "size": 13},
]

RESOURCES = [
    {"type": "Strings", "count": 55},
    {"type": "APU Registers", "count": 0},
    {"type": "Pattern Data", "count": 160},
    {"type": "Total Refs", "count": 183},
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
    {"start": 0, "end": 97, "color": "#6A9955"},
    {"start": 97, "end": 16393, "color": "#569CD6"},
    {"start": 16393, "end": 17169, "color": "#1E1E1E"},
    {"start": 17169, "end": 17363, "color": "#FF6B6B"},
    {"start": 17363, "end": 17460, "color": "#1E1E1E"},
    {"start": 17460, "end": 17848, "color": "#FF6B6B"},
    {"start": 17848, "end": 18430, "color": "#1E1E1E"},
    {"start": 18430, "end": 19497, "color": "#FF6B6B"},
    {"start": 19497, "end": 24592, "color": "#1E1E1E"},
]

RESOURCES_DETAIL = [
    {"type_name": "Image [2BPP Tile]", "res_type": 0, "offset": 16400, "size": 8192, "confidence": 0.92, "desc": "NES CHR: 512 tiles (1x8KB) 95 pat | 2BPP BitPlane Tile BIN"},
]

CODE_DATA_REGIONS = [
    [0, 387, 1],
    [387, 16383, 0],
]

MAIN_FUNC_ADDR = 192

