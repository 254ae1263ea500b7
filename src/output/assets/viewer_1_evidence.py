# Decoding with the evidence model. In the evidence mode the run writes
# EVIDENCE_MODEL after the tables; the model, not the opcode table, then says
# which byte values open an instruction, how long it is, its flow class and
# its operand field. Applied once at start, the opcode table the whole viewer
# reads becomes the model's: absolute operands are read in their byte order,
# relative ones resolve to addresses (base + offset), and each entry carries
# its evidence class. In the classic mode nothing here changes anything.

# Flow class of the model -> category of the listing.
EVIDENCE_FLOW_CATEGORIES = {"return": "RET", "call": "CALL", "jump": "JMP", "branch": "Jcc"}
# Operand kind of the model -> operand type of the opcode table.
EVIDENCE_OPERAND_TYPES = {"immediate": "imm", "absolute": "addr", "relative": "pc_rel"}
# Mnemonic of an opcode the opcode table does not name.
EVIDENCE_FLOW_MNEMONICS = {"return": "RET", "call": "CALL", "jump": "JMP", "branch": "Bcc"}


def evidence_mode():
    return EVIDENCE_MODEL is not None


def default_base_address(path=None, size=None):
    """Base address the listing starts at unless told: in the evidence mode
    the induced load address of the file when the run analysed it (same name
    and size), else of the run's first sample; 0 in the classic mode."""
    if not evidence_mode():
        return 0
    placed = _sample_placement(path, size)
    if placed is not None:
        return placed["address"] if isinstance(placed, dict) else placed
    return EVIDENCE_MODEL.get("load_address", 0)


def _sample_placement(path, size):
    """What the model says of the sample with this file's name and size: its
    base address, or {address, bank_size, banks, mirrored_size}; None for a
    file the run did not analyse."""
    if not evidence_mode() or path is None:
        return None
    try:
        name = os.fsencode(os.path.basename(path))
    except UnicodeError:  # a name the file system could not hold is no sample's
        return None
    return EVIDENCE_MODEL.get("samples", {}).get((name, size))


def placement_for(path, size, base):
    """Where the listing of a file puts its bytes when it starts at base: in
    the sample's banks (and mirror) when the file is a sample placed so and
    base is its address, else from base on."""
    placed = _sample_placement(path, size)
    if isinstance(placed, dict) and placed.get("address") == base:
        return Placement(base, placed.get("bank_size", 0), placed.get("banks"), placed.get("mirrored_size", 0))
    return Placement(base)


def evidence_operands(entry):
    """The operand field of one model entry as opcode table operands."""
    typ = EVIDENCE_OPERAND_TYPES.get(entry.get("operand"))
    size = entry.get("operand_bytes", 0)
    if typ is None or size <= 0:
        return []
    field = {"type": typ, "width": size * 8, "offset": entry.get("operand_offset", 0) * 8}
    if entry.get("big_endian"):
        field["byte_order"] = "big"
    if typ == "pc_rel":
        # the model counts a relative target from the load address on
        field["target"] = "address"
    return [field]


def evidence_opcode_table(model, table):
    """The opcode table the model decodes with; the mnemonic comes from the
    opcode table when it names the byte."""
    decoded = {}
    for op, entry in model.get("opcodes", {}).items():
        flow = entry.get("flow", "none")
        known = table.get(op, {})
        decoded[op] = {
            "mnemonic": known.get("mnemonic") or EVIDENCE_FLOW_MNEMONICS.get(flow, "op"),
            "length": entry.get("length", 1),
            "category": EVIDENCE_FLOW_CATEGORIES.get(flow, known.get("category", "UNKNOWN")),
            "operands": evidence_operands(entry),
            "confidence": entry.get("confidence", 0.0),
            "evidence_class": entry.get("evidence_class", ""),
        }
        if entry.get("prefix_lengths"):
            decoded[op]["prefix_lengths"] = dict(entry["prefix_lengths"])
    return decoded


def apply_evidence_model():
    """Replaces the opcode table's entries with the model's (evidence mode)."""
    if not evidence_mode():
        return
    decoded = evidence_opcode_table(EVIDENCE_MODEL, OPCODE_TABLE)
    OPCODE_TABLE.clear()
    OPCODE_TABLE.update(decoded)


apply_evidence_model()
