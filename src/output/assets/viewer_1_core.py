# Decoding core of the viewer: instruction records, operand decoding,
# linear disassembly, the reclassification of jumps, the listing line format
# and the text modes.

import gc

@dataclass
class Instruction:
    address: int = 0
    opcode: int = 0
    mnemonic: str = "???"
    length: int = 1
    raw_bytes: bytes = b""
    operands: List[Tuple[str, int]] = field(default_factory=list)
    category: str = "UNKNOWN"
    confidence: float = 0.0
    # evidence class of the opcode ("confident", "probable", "guessed") in
    # the evidence mode; empty in the classic mode and for data
    evidence: str = ""


@dataclass
class BasicBlock:
    start: int
    end: int
    instructions: list = field(default_factory=list)
    successors: List[int] = field(default_factory=list)
    predecessors: List[int] = field(default_factory=list)
    edge_types: List[str] = field(default_factory=list)
    block_type: str = "normal"
    x: int = 0
    y: int = 0


class Placement:
    """Where the bytes of a file sit in the address space: from one base
    address on, or in banks of bank_size bytes, each in its own window. An
    address seen from an offset resolves in that offset's own bank first, then
    in the one bank that alone maps it; without such an offset, in the first
    bank that maps it. A mirrored file also answers at base + its size. Flat
    placements map every address from base on, as a plain base always has."""

    def __init__(self, base=0, bank_size=0, banks=None, mirrored_size=0):
        self.banks = list(banks) if bank_size > 0 and banks else [base]
        self.bank_size = bank_size if len(self.banks) > 1 else 0
        # the size of a mirrored file (it answers at base + its size too); 0 when not
        self.mirrored_size = 0 if self.bank_size else mirrored_size
        self.base = self.banks[0]

    @staticmethod
    def of(base_or_placement):
        return base_or_placement if isinstance(base_or_placement, Placement) else Placement(base_or_placement)

    def banked(self):
        return self.bank_size > 0

    def bank_of(self, offset):
        return min(offset // self.bank_size, len(self.banks) - 1) if self.bank_size else 0

    def base_at(self, offset):
        """The address of offset, less offset: what a relative target at offset counts from."""
        if not self.bank_size:
            return self.base
        bank = self.bank_of(offset)
        return self.banks[bank] - bank * self.bank_size

    def address_of(self, offset):
        return self.base_at(offset) + offset

    def offset_of(self, addr, near=None):
        """The offset addr names (seen from offset near), or None when no bank maps it."""
        if not self.bank_size:
            rel = addr - self.base
            if self.mirrored_size and self.mirrored_size <= rel < 2 * self.mirrored_size:
                return rel - self.mirrored_size
            return rel if rel >= 0 else None
        size = self.bank_size
        if near is not None:
            own = self.bank_of(near)
            if 0 <= addr - self.banks[own] < size:
                return own * size + addr - self.banks[own]
        found = [b for b, w in enumerate(self.banks) if 0 <= addr - w < size]
        if not found or (near is not None and len(found) > 1):
            return None
        return found[0] * size + addr - self.banks[found[0]]

    def offset_at_or_after(self, addr):
        """The offset of addr, or of the first byte placed after it."""
        off = self.offset_of(addr)
        if off is not None:
            return off
        if not self.bank_size:
            return 0
        later = [b for b, w in enumerate(self.banks) if w > addr]
        if not later:
            return len(self.banks) * self.bank_size
        return min(later, key=lambda b: self.banks[b]) * self.bank_size


def decode_operand(data, offset, op, instr_len=2, base_addr=0):
    """Reads one operand field of the instruction at offset.
    Returns (display text, value); relative targets are offsets into data,
    or addresses (base_addr + offset) when the field says "target": "address".
    A field is little-endian unless it says "byte_order": "big"."""
    w = op.get("width", 0) // 8
    k = op.get("offset", 0) // 8
    if offset + k + w > len(data):
        return ("<?>", 0)
    val = int.from_bytes(data[offset + k:offset + k + w], op.get("byte_order", "little")) if w else 0
    typ = op.get("type", "unknown")
    if typ == "reg":
        if 0 <= val < len(REGISTERS):
            return (REGISTERS[val]["name"], val)
        return (f"R{val}", val)
    if typ == "imm":
        return (f"#0x{val:02X}", val)
    if typ == "addr":
        return (f"0x{val:04X}", val)
    if typ == "pc_rel":
        if w == 1:
            if val >= 0x80:
                val -= 0x100
        elif val >= 0x8000:
            val -= 0x10000
        target = offset + instr_len + val
        if op.get("target") == "address":
            target += base_addr
        return (f"0x{target:04X}", target)
    if typ == "indirect":
        return (f"[0x{val:04X}]", val)
    return (f"0x{val:02X}", val)


def disassemble(data, base_addr=0):
    """Linear sweep over data; bytes inside confident resource intervals
    are shown as data items of at most 256 bytes."""
    # Large files give hundreds of thousands of records: the collector's
    # passes over them would cost more than the decoding itself.
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        return list(iter_instructions(data, base_addr))
    finally:
        if gc_was_enabled:
            gc.enable()


_BYTE_TEXTS = [f"0x{b:02X}" for b in range(256)]


def iter_instructions(data, base_addr=0):
    """The records of disassemble() one at a time, so that a caller that
    writes them out keeps no more than one in memory."""
    table = OPCODE_TABLE
    place = Placement.of(base_addr)
    # a flat placement's base is one number: no call per instruction
    flat_base = None if place.banked() else place.base
    # per first byte, a prefix's total length by second byte (None elsewhere)
    prefixes = [table[op].get("prefix_lengths") if op in table else None for op in range(256)]
    intervals = sorted(RESOURCE_DATA_INTERVALS)
    iv = 0
    offset = 0
    size = len(data)
    while offset < size:
        base = flat_base if flat_base is not None else place.base_at(offset)
        while iv < len(intervals) and intervals[iv][1] <= offset:
            iv += 1
        if iv < len(intervals) and intervals[iv][0] <= offset < intervals[iv][1]:
            res_size = min(intervals[iv][1] - offset, size - offset, 256)
            yield Instruction(base + offset, data[offset], "DB", res_size,
                              bytes(data[offset:offset + res_size]),
                              [(_BYTE_TEXTS[data[offset]], data[offset]), (f"{res_size}B", res_size)],
                              "DATA", 0.0)
            offset += res_size
            continue
        op = data[offset]
        info = table.get(op)
        if info is None:
            yield Instruction(base + offset, op, "DB", 1, bytes(data[offset:offset + 1]),
                              [(_BYTE_TEXTS[op], op)], "DATA", 0.0)
            offset += 1
            continue
        # A length below 1 would never advance; such an entry covers one byte.
        # A prefix's length depends on the byte after it: its table lists the
        # second bytes the model has seen, its own length stands for the others.
        length = info.get("length", 1)
        prefixed = prefixes[op]
        if prefixed and offset + 1 < size:
            length = prefixed.get(data[offset + 1], length)
        if length < 1:
            length = 1
        operands = [decode_operand(data, offset, o, length, base) for o in info.get("operands", [])]
        yield Instruction(base + offset, op, info.get("mnemonic", "???"), length,
                          bytes(data[offset:offset + length]), operands,
                          info.get("category", "UNKNOWN"), info.get("confidence", 0.0),
                          info.get("evidence_class", ""))
        offset += length


def _int_operand_values(instr):
    return [v for _, v in instr.operands if isinstance(v, int)]


def reclassify_jumps(instructions):
    """Turns into Jcc every JMP with an operand value other than the next
    instruction's address; the last instruction keeps its category. Changes
    the records in place. The window applies it to each file it loads, so
    all its views see the same categories; the text modes do not need it.
    In the evidence mode the model tells jumps from branches: nothing changes."""
    if evidence_mode():
        return
    for i in range(len(instructions) - 1):
        ins = instructions[i]
        if ins.category != "JMP":
            continue
        nxt = instructions[i + 1].address
        if any(v != nxt for v in _int_operand_values(ins)):
            ins.category = "Jcc"


def format_instruction(instr):
    hex_bytes = " ".join(f"{b:02X}" for b in instr.raw_bytes).ljust(24)
    ops_str = ", ".join(o[0] for o in instr.operands)
    line = f"0x{instr.address:08X}:  {hex_bytes}  {instr.mnemonic:<12s} {ops_str}"
    return line + evidence_mark(instr)


def evidence_mark(instr):
    """The evidence class at the end of a listing line ("" in the classic mode)."""
    return f"  [{instr.evidence}]" if instr.evidence else ""


def _print_info():
    print(f"ISA: {ISA_INFO['encoding']}-length, {ISA_INFO['min_length']}~{ISA_INFO['max_length']} bytes")
    print(f"Opcodes: {ISA_INFO['opcode_count']}, Registers: {ISA_INFO['reg_count']}x{ISA_INFO['reg_width']}-bit")
    print(f"Confidence: {ISA_INFO['confidence']*100:.1f}%")


def _usage(stream=None):
    stream = stream or sys.stdout
    print(f"Usage: {sys.argv[0]} <binary_file> [base_addr] [--skip N]", file=stream)
    print(f"       {sys.argv[0]} --info", file=stream)
    print(f"       {sys.argv[0]} --cli <binary_file> [base_addr] [--skip N]", file=stream)


def _cli_fail(reason):
    _usage(sys.stderr)
    print(f"Error: {reason}", file=sys.stderr)
    sys.exit(1)


def _cli_mode():
    if len(sys.argv) < 3:
        _usage()
        sys.exit(1)
    path = sys.argv[2]
    base_addr = None
    skip = 0
    skip_given = False
    args = sys.argv[3:]
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--skip":
            if i + 1 >= len(args):
                _cli_fail("--skip needs a value")
            try:
                skip = int(args[i + 1], 0)
            except ValueError:
                _cli_fail(f"not a number: {args[i + 1]}")
            skip_given = True
            i += 2
            continue
        try:
            base_addr = int(arg, 0)
        except ValueError:
            _cli_fail(f"not a number: {arg}")
        i += 1
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        _cli_fail(f"cannot read {path}: {e}")
    if base_addr is None:
        base_addr = default_base_address(path, len(data))
    if data[:4] == b"NES\x1a" and not skip_given:
        skip = 16
        prg_units = data[4] if len(data) > 4 else 0
        print(f"; iNES header detected, skipping {skip} bytes ({prg_units}x16KB PRG)")
    # One line at a time: memory stays flat whatever the size of the file.
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        write = sys.stdout.write
        for instr in iter_instructions(memoryview(data)[skip:], placement_for(path, len(data), base_addr)):
            write(format_instruction(instr) + "\n")
    finally:
        if gc_was_enabled:
            gc.enable()
