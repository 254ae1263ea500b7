# Compact decoded listing of the window: one linear sweep over the file kept
# as flat arrays instead of one record per instruction, so that a file of
# several MiB costs a few bytes per instruction. Records (Instruction) are
# built on demand for the few lines on screen or a view that asks for them.

import re
from array import array
from bisect import bisect_left, bisect_right

# Item kinds beside the categories of the opcode table: an undecodable
# byte and a piece of a resource interval are both listed as DATA.
_KIND_DATA_BYTE = "DATA"
_KIND_DATA_RES = "DATA\x00resource"

# Bytes decoded per step of a chunked load.
DECODE_CHUNK = 1 << 18


class DecodedListing:
    """The listing of one file as arrays, indexable like a list of records.

    offs[i]   file offset (after the skipped header) of item i
    lens[i]   its length in bytes
    kinds[i]  its category code (kind_names); DATA items have two codes
    line_first[l]  first item of listing line l + 1: a run of adjacent
                   DATA items takes one line
    The opcode of item i is data[offs[i]]; its confidence comes from the
    opcode table (DATA items: 0). JMPs whose operand names anything but the
    next item are stored as Jcc, as reclassify_jumps does with records
    (not in the evidence mode, where the model tells them apart)."""

    def __init__(self, data, base_addr=0, table=None, intervals=None):
        self.data = data
        # base_addr: a base address or a Placement (a banked file)
        self.placement = Placement.of(base_addr)
        self.table = OPCODE_TABLE if table is None else table
        self.intervals = sorted(RESOURCE_DATA_INTERVALS if intervals is None else intervals)
        self.offs = array("I")
        self.lens = array("I")
        self.kinds = bytearray()
        self.line_first = array("I")
        # instructions (not DATA) per opcode value, for the statistics
        self.op_counts = [0] * 256
        self.kind_names = []
        self._kind_code = {}
        names = self.kind_names
        for name in ("JMP", "Jcc", "CALL", "RET", _KIND_DATA_BYTE, _KIND_DATA_RES):
            self._code(name)
        self.op_len = [0] * 256
        self.op_kind = [0] * 256
        self.op_conf = [0.0] * 256
        # per prefix byte: total length by second byte (the model's prefixes)
        self.op_prefix = [None] * 256
        for op in range(256):
            info = self.table.get(op)
            if info is None:
                continue
            # A length below 1 would never advance; such an entry covers one byte.
            self.op_len[op] = max(1, info.get("length", 1))
            self.op_kind[op] = self._code(info.get("category", "UNKNOWN"))
            self.op_conf[op] = info.get("confidence", 0.0)
            prefixed = info.get("prefix_lengths")
            if prefixed:
                self.op_prefix[op] = {y: max(1, l) for y, l in prefixed.items()}
        self.code_jmp = self._kind_code["JMP"]
        self.code_jcc = self._kind_code["Jcc"]
        self.code_call = self._kind_code["CALL"]
        self.code_ret = self._kind_code["RET"]
        self.code_byte = self._kind_code[_KIND_DATA_BYTE]
        self.code_res = self._kind_code[_KIND_DATA_RES]
        self.category_names = ["DATA" if n.startswith("DATA") else n for n in names]
        # decoding state
        self.pos = 0
        self._iv = 0
        self._prev_data = False

    def _code(self, name):
        code = self._kind_code.get(name)
        if code is None:
            code = self._kind_code[name] = len(self.kind_names)
            self.kind_names.append(name)
        return code

    # ---- decoding -------------------------------------------------------

    @property
    def done(self):
        return self.pos >= len(self.data)

    def decode_all(self):
        while not self.done:
            self.decode_step(len(self.data))
        return self

    def decode_step(self, max_bytes=DECODE_CHUNK):
        """Decodes the items that start in the next max_bytes bytes."""
        data = self.data
        size = len(data)
        stop = min(size, self.pos + max_bytes)
        offs_a, lens_a, kinds_a, lines_a = (self.offs.append, self.lens.append,
                                             self.kinds.append, self.line_first.append)
        op_len, op_kind, op_counts, op_prefix = self.op_len, self.op_kind, self.op_counts, self.op_prefix
        code_jmp, code_byte, code_res = self.code_jmp, self.code_byte, self.code_res
        if evidence_mode():
            code_jmp = -1  # the model tells jumps from branches: no reclassification
        intervals = self.intervals
        n_iv = len(intervals)
        iv = self._iv
        off = self.pos
        n = len(self.offs)
        prev_data = self._prev_data
        while off < stop:
            while iv < n_iv and intervals[iv][1] <= off:
                iv += 1
            if iv < n_iv and intervals[iv][0] <= off:
                # inside a resource interval: data items of at most 256 bytes
                length = min(intervals[iv][1] - off, size - off, 256)
                offs_a(off)
                lens_a(length)
                kinds_a(code_res)
                if not prev_data:
                    lines_a(n)
                prev_data = True
                n += 1
                off += length
                continue
            limit = intervals[iv][0] if iv < n_iv else size
            if limit > stop:
                limit = stop
            # the straight stretch up to the next interval: the hot loop
            while off < limit:
                op = data[off]
                length = op_len[op]
                if op_prefix[op] is not None and off + 1 < size:
                    length = op_prefix[op].get(data[off + 1], length)
                offs_a(off)
                if length:
                    lens_a(length)
                    kind = op_kind[op]
                    if kind == code_jmp and off + length < size and self._jumps_away(off, op, length):
                        kind = self.code_jcc
                    kinds_a(kind)
                    op_counts[op] += 1
                    lines_a(n)
                    prev_data = False
                    off += length
                else:
                    lens_a(1)
                    kinds_a(code_byte)
                    if not prev_data:
                        lines_a(n)
                    prev_data = True
                    off += 1
                n += 1
        self.pos = off
        self._iv = iv
        self._prev_data = prev_data
        return self.done

    def _jumps_away(self, off, op, length):
        """True when an operand of this JMP names another address than the next item."""
        base = self.placement.base_at(off)
        nxt = base + off + length
        for o in self.table[op].get("operands", []):
            if decode_operand(self.data, off, o, length, base)[1] != nxt:
                return True
        return False

    # ---- items ----------------------------------------------------------

    def __len__(self):
        return len(self.offs)

    def __bool__(self):
        return len(self.offs) > 0

    def __iter__(self):
        for i in range(len(self.offs)):
            yield self.instruction(i)

    def __getitem__(self, i):
        if isinstance(i, slice):
            return [self.instruction(k) for k in range(*i.indices(len(self.offs)))]
        if i < 0:
            i += len(self.offs)
        if not 0 <= i < len(self.offs):
            raise IndexError("listing index out of range")
        return self.instruction(i)

    def instruction(self, i):
        """The record of item i, as disassemble() gives it (categories reclassified)."""
        data = self.data
        off = self.offs[i]
        length = self.lens[i]
        code = self.kinds[i]
        op = data[off]
        base = self.placement.base_at(off)
        addr = base + off
        if code == self.code_res:
            return Instruction(addr, op, "DB", length, bytes(data[off:off + length]),
                               [(_BYTE_TEXTS[op], op), (f"{length}B", length)], "DATA", 0.0)
        if code == self.code_byte:
            return Instruction(addr, op, "DB", 1, bytes(data[off:off + 1]), [(_BYTE_TEXTS[op], op)], "DATA", 0.0)
        info = self.table[op]
        operands = [decode_operand(data, off, o, length, base) for o in info.get("operands", [])]
        return Instruction(addr, op, info.get("mnemonic", "???"), length, bytes(data[off:off + length]),
                           operands, self.category_names[code], info.get("confidence", 0.0),
                           info.get("evidence_class", ""))

    def address(self, i):
        return self.placement.address_of(self.offs[i])

    def category(self, i):
        return self.category_names[self.kinds[i]]

    def is_data(self, i):
        return self.kinds[i] in (self.code_byte, self.code_res)

    def operand_values(self, i):
        """Integer operand values of item i, as _int_operand_values gives them."""
        return [v for _, v in self.instruction(i).operands]

    def end_address(self):
        """Address just past the last item (its full length, even past the file end)."""
        if not self.offs:
            return self.placement.base
        return self.placement.address_of(self.offs[-1]) + self.lens[-1]

    # ---- look-ups -------------------------------------------------------

    def index_of(self, addr, near=None):
        """Item starting exactly at addr (seen from offset near), or None."""
        rel = self.placement.offset_of(addr, near)
        return None if rel is None else self.index_at(rel)

    def index_at(self, offset):
        """Item starting exactly at offset, or None."""
        k = bisect_left(self.offs, offset)
        if k < len(self.offs) and self.offs[k] == offset:
            return k
        return None

    def first_at_or_after(self, addr):
        """Index of the first item at addr or later (len when none)."""
        return bisect_left(self.offs, self.placement.offset_at_or_after(addr))

    def nearest(self, addr):
        """Index of the first item at the smallest distance from addr."""
        n = len(self.offs)
        k = self.first_at_or_after(addr)
        if k >= n:
            return n - 1
        if k > 0 and addr - self.address(k - 1) <= self.address(k) - addr:
            return k - 1
        return k

    def indices_of_kinds(self, names):
        """Indices of the items whose category is one of names, in order."""
        codes = [self._kind_code[n] for n in names if n in self._kind_code]
        if not codes:
            return array("I")
        pattern = re.compile(b"[" + b"".join(re.escape(bytes([c])) for c in codes) + b"]")
        return array("I", (m.start() for m in pattern.finditer(self.kinds)))

    # ---- lines ----------------------------------------------------------

    def line_count(self):
        return len(self.line_first)

    def line_items(self, line):
        """First and past-the-last item of listing line (counted from 1)."""
        first = self.line_first[line - 1]
        end = self.line_first[line] if line < len(self.line_first) else len(self.offs)
        return first, end

    def line_of(self, i):
        """Listing line (counted from 1) that shows item i."""
        return bisect_right(self.line_first, i)


class AddressMap:
    """Item start address -> item index of a DecodedListing, answered by a
    binary search instead of a dictionary of every address."""

    def __init__(self, listing):
        self.listing = listing

    def get(self, addr, default=None):
        k = self.listing.index_of(addr) if isinstance(addr, int) else None
        return default if k is None else k

    def __getitem__(self, addr):
        k = self.get(addr)
        if k is None:
            raise KeyError(addr)
        return k

    def __contains__(self, addr):
        return self.get(addr) is not None

    def __len__(self):
        return len(self.listing)


def decode_listing(data, base_addr=0):
    """The whole listing of data at once (small files and tests)."""
    return DecodedListing(data, base_addr).decode_all()
