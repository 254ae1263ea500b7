# Panels composed into the main window, one class per feature. Each holds the
# window it serves (app) and reads the loaded file and its instructions from
# it; seeking goes through the window so that the jump history is kept.

HEX_DUMP_ROWS = 2048


def _quiet_opcodes(listing, keep):
    """Per opcode value: True when an instruction of it has no operands and
    keep(its table entry) is false, so that a scan can pass it over without
    building its record. None for a plain list of records."""
    if not isinstance(listing, DecodedListing):
        return None
    quiet = [False] * 256
    for op, info in listing.table.items():
        if 0 <= op < 256 and not info.get("operands") and not keep(info):
            quiet[op] = True
    return quiet


def _items_naming(listing, addr):
    """The records, in listing order, with an operand value equal to addr."""
    skip = _quiet_opcodes(listing, lambda info: False)
    if skip is None:
        for instr in listing:
            if any(v == addr for v in _int_operand_values(instr)):
                yield instr
        return
    data, offs, lens, kinds = listing.data, listing.offs, listing.lens, listing.kinds
    code_byte, code_res = listing.code_byte, listing.code_res
    for i in range(len(offs)):
        kind = kinds[i]
        if kind == code_byte:
            # a data byte names its own value only
            if data[offs[i]] != addr:
                continue
        elif kind == code_res:
            if data[offs[i]] != addr and lens[i] != addr:
                continue
        elif skip[data[offs[i]]]:
            continue
        instr = listing.instruction(i)
        if any(v == addr for v in _int_operand_values(instr)):
            yield instr


class HexDumpPanel:
    """Hex dump tab: offset, 16 bytes and their printable characters per
    row, for the first HEX_DUMP_ROWS rows of the file."""

    def __init__(self, app, frame):
        self.app = app
        self.text = tk.Text(frame, font=("Consolas", 9), fg="#D4D4D4", bg="#1E1E1E",
                            wrap=tk.NONE, padx=4, pady=4)
        sb = ttk.Scrollbar(frame, orient=tk.VERTICAL, command=self.text.yview)
        self.text.configure(yscrollcommand=sb.set)
        sb.pack(side=tk.RIGHT, fill=tk.Y)
        self.text.pack(side=tk.LEFT, fill=tk.BOTH, expand=True)
        self.text.tag_configure("offset", foreground="#569CD6")
        self.text.tag_configure("hex", foreground="#D4D4D4")
        self.text.tag_configure("ascii", foreground="#6A9955")
        self.text.config(state=tk.DISABLED)

    def fill(self):
        ht = self.text
        ht.config(state=tk.NORMAL)
        ht.delete("1.0", tk.END)
        data = self.app.data
        rows = min(HEX_DUMP_ROWS, (len(data) + 15) // 16)
        parts = []
        for r in range(rows):
            off = r * 16
            chunk = data[off:off + 16]
            hex_part = " ".join(f"{chunk[j]:02X}" if j < len(chunk) else "  " for j in range(16)) + "  "
            ascii_part = "".join(chr(b) if 32 <= b <= 126 else "." for b in chunk).ljust(16)
            parts += [f"{off:06X}  ", "offset", hex_part, "hex", f"|{ascii_part}|\n", "ascii"]
        if parts:
            ht.insert(tk.END, *parts)
        ht.config(state=tk.DISABLED)

    def scroll_to(self, addr):
        """Shows the row holding the byte the listing shows at addr; the rows
        count file offsets, the skipped header included."""
        off = self.app._file_offset(addr)
        row = -1 if off is None else off // 16
        if 0 <= row < HEX_DUMP_ROWS:
            self.text.see(f"{row + 1}.0")


class XrefPanel:
    """Cross-reference tab: the instructions whose operands name an address,
    counted as jumps, calls and data references."""

    def __init__(self, app, frame):
        self.app = app
        self.frame = frame
        ttk.Button(frame, text=app.tr("xref_btn_refresh"), command=self.refresh).pack(fill=tk.X)
        body = ttk.Frame(frame)
        body.pack(fill=tk.BOTH, expand=True)
        cols = ("addr", "type", "mnem")
        tree = ttk.Treeview(body, columns=cols, show="headings", height=16)
        for col, key in zip(cols, ("xref_col_addr", "xref_col_type", "xref_col_mnem")):
            heading = app.tr(key)
            tree.heading(col, text=heading)
            tree.column(col, width=max(70, 13 * len(heading)))
        sb = ttk.Scrollbar(body, orient=tk.VERTICAL, command=tree.yview)
        tree.configure(yscrollcommand=sb.set)
        sb.pack(side=tk.RIGHT, fill=tk.Y)
        tree.pack(side=tk.LEFT, fill=tk.BOTH, expand=True)
        tree.tag_configure("jump", foreground="#FF6B6B")
        tree.tag_configure("call", foreground="#FF8C42")
        tree.tag_configure("data", foreground="#9CDCFE")
        tree.tag_configure("summary", foreground="#FFD700")
        tree.bind("<Double-1>", self._on_double_click)
        self.tree = tree

    def refresh(self):
        """References to the listing line holding the insertion mark."""
        app = self.app
        instr = app._instr_at_line(app.window.insert_line())
        if instr is not None:
            self.show(instr.address)

    def show(self, addr):
        """Lists the references to addr under a summary row and brings the tab forward."""
        tree = self.tree
        tree.delete(*tree.get_children())
        jump_from = call_from = data_from = 0
        for instr in _items_naming(self.app.instructions, addr):
            if instr.category in ("JMP", "Jcc"):
                kind = "jump"
                jump_from += 1
            elif instr.category == "CALL":
                kind = "call"
                call_from += 1
            else:
                kind = "data"
                data_from += 1
            tree.insert("", tk.END, values=(f"0x{instr.address:04X}", kind, instr.mnemonic), tags=(kind,))
        tree.insert("", 0, values=(
            f"Jumps: {jump_from}  Calls: {call_from}  Data: {data_from}  (to 0x{addr:04X})", "", ""),
            tags=("summary",))
        self.app.notebook.select(self.frame)

    def _on_double_click(self, event):
        sel = self.tree.focus()
        if not sel:
            return
        vals = self.tree.item(sel, "values")
        if vals and str(vals[0]).startswith("0x"):
            self.app._seek(int(vals[0], 16))


class SearchPanel:
    """Search box of the toolbar: finds the next or previous instruction whose
    mnemonic, or whose operand values written in decimal, contain the term.
    pos is the index of the last match (-1: none); a new load keeps it."""

    def __init__(self, app):
        self.app = app
        self.pos = -1
        self.entry = None

    def build(self, toolbar):
        """Places the label, entry and buttons in the toolbar, where it stands."""
        tr = self.app.tr
        ttk.Label(toolbar, text=tr("lbl_search"), style="Status.TLabel").pack(side=tk.LEFT, padx=(2, 1))
        self.entry = ttk.Entry(toolbar, width=16, font=("Consolas", 9))
        self.entry.bind("<Return>", lambda e: self.next())
        self.entry.pack(side=tk.LEFT, padx=2)
        ttk.Button(toolbar, text=tr("btn_find"), style="Toolbar.TButton",
                   command=self.next).pack(side=tk.LEFT, padx=2)
        ttk.Button(toolbar, text=tr("btn_prev"), style="Toolbar.TButton",
                   command=self.prev).pack(side=tk.LEFT, padx=2)

    def reset(self):
        self.pos = -1

    @staticmethod
    def matches(instr, term):
        if term in instr.mnemonic.lower():
            return True
        return term in " ".join(str(v) for _, v in instr.operands).lower()

    def _search(self, forward):
        app = self.app
        term = self.entry.get().strip().lower()
        if not term or not app.instructions:
            return
        n = len(app.instructions)
        if forward:
            start = self.pos + 1 if self.pos >= 0 else 0
            order = range(start, n)
        else:
            start = self.pos - 1 if self.pos >= 0 else n - 1
            order = range(min(start, n - 1), -1, -1)
        listing = app.instructions
        skip = _quiet_opcodes(listing, lambda info: term in info.get("mnemonic", "???").lower())
        data = getattr(listing, "data", None)
        offs = getattr(listing, "offs", None)
        for i in order:
            # Opcodes without operands whose mnemonic does not match are passed over unbuilt.
            if skip is not None and skip[data[offs[i]]] and not listing.is_data(i):
                continue
            if self.matches(listing[i], term):
                self.pos = i
                app._seek(app.instructions[i].address)
                return
        self.pos = -1

    def next(self):
        self._search(True)

    def prev(self):
        self._search(False)
