TRANSFER_CATEGORIES = ("JMP", "Jcc", "CALL")

MNEMONIC_TAGS = {
    "JMP": "mnem_jmp", "CALL": "mnem_call", "Jcc": "mnem_jcc", "RET": "mnem_ret",
    "ALU": "mnem_alu", "MEM": "mnem_mem", "STK": "mnem_stk", "NOOP": "mnem_noop",
    "UNARY": "mnem_unary", "DATA": "mnem_data",
}

JUMP_ARROW_TEXT = {"JMP": " ═══►", "Jcc": " ───►", "CALL": " ──CALL►"}
JUMP_ARROW_COLORS = {"JMP": "#FF6B6B", "CALL": "#FF8C42", "Jcc": "#569CD6"}

# The navigation bar's tooltip names each region colour by its kind.
NAV_FILL_NAMES = {color.upper(): short for color, _legend, short in REGION_KINDS.values()}

CATEGORY_EXPLANATIONS = {
    "JMP": "无条件跳转，执行流直接转移到目标地址。相当于goto。",
    "Jcc": "条件跳转，根据某个标志位或寄存器值决定是否跳转。相当于 if...goto。",
    "CALL": "函数调用，保存返回地址后跳转到子程序。相当于 function()。",
    "RET": "函数返回，从栈中恢复返回地址并跳转。相当于 return。",
    "ALU": "算术/逻辑运算指令，对两个操作数进行运算并存入目标。",
    "UNARY": "单操作数指令，对一个操作数进行处理远（如加1、减1、取反等）。",
    "MEM": "内存访问指令，从内存中读取数据。相当于 load/read。",
    "STK": "栈操作指令，对栈进行push/pop。",
    "NOOP": "无操作数指令，执行简单操作或空操作。",
}

HISTORY_LIMIT = 50

# Colour of the evidence class mark at the end of a listing line (evidence mode).
EVIDENCE_CLASS_COLORS = {"confident": "#4EC94E", "probable": "#FFD700", "guessed": "#FF6B6B"}


class ListingViewMixin:
    """Listing view, navigation, context menu and export.

    A merged run of data items takes one listing line; the listing
    (DecodedListing) maps lines to items and back. Only the lines around
    the view are in the text widget: self.window (ListingWindow) keeps them
    in step with the scrolling, so line numbers used here are listing lines
    (counted from 1), never text widget lines."""

    # ---- listing ------------------------------------------------------

    def _setup_listing_tags(self):
        t = self.text
        bold = ("Consolas", 10, "bold")
        t.tag_configure("addr", foreground="#569CD6")
        t.tag_configure("hex", foreground="#CE9178")
        t.tag_configure("hex_opcode", foreground="#FFB347", font=bold)
        for tag, color in (("mnem_jmp", "#FF6B6B"), ("mnem_call", "#FF8C42"), ("mnem_jcc", "#FF6B9D"),
                           ("mnem_ret", "#FFA07A"), ("mnem_alu", "#98FB98"), ("mnem_mem", "#DDA0DD"),
                           ("mnem_stk", "#FFD700"), ("mnem_noop", "#87CEEB"), ("mnem_unary", "#90EE90")):
            t.tag_configure(tag, foreground=color, font=bold)
        t.tag_configure("mnem_data", foreground="#808080")
        t.tag_configure("mnem_unknown", foreground="#A9A9A9")
        t.tag_configure("operand", foreground="#DCDCAA")
        t.tag_configure("separator", foreground="#6A9955")
        t.tag_configure("comment", foreground="#6A9955")
        t.tag_configure("conf_high", foreground="#000000", background="#4EC94E")
        t.tag_configure("conf_med", foreground="#000000", background="#FFD700")
        t.tag_configure("conf_low", foreground="#D4D4D4", background="#8B0000")
        t.tag_configure("jump_target", foreground="#FF6B6B")
        for cls, color in EVIDENCE_CLASS_COLORS.items():
            t.tag_configure(f"evidence_{cls}", foreground=color)
        t.tag_configure("highlight", background="#3B3B3B")
        t.tag_raise("sel")  # a selection stays visible on the highlighted line
        self.window = ListingWindow(self)
        self.nav_h = 0
        self.nav_total = 0
        t.bind("<Motion>", self._on_listing_motion)
        t.bind("<Double-Button-1>", self._on_listing_double_click)
        t.bind("<Button-3>", self._on_listing_context_menu)
        t.bind("<Button-1>", self._on_listing_click)
        t.bind("<Configure>", lambda e: self._draw_line_numbers())
        t.bind("<<Copy>>", self.window.copy_selection)
        for seq in ("<Key>", "<MouseWheel>", "<Button-4>", "<Button-5>"):
            t.bind(seq, lambda e: self.root.after(200, self._draw_arrows), add="+")
        nc = self.nav_canvas
        nc.bind("<Double-Button-1>", self._on_nav_click)
        nc.bind("<B1-Motion>", self._on_nav_click)
        nc.bind("<Motion>", self._on_nav_motion)
        self._arrow_job = None

    def _data_line(self, addr, raw):
        """Line parts of a run of adjacent data items: raw holds all their bytes."""
        db_start_addr = addr
        db_count = len(raw)
        head = " ".join(f"{b:02X}" for b in raw[:8])
        parts = [f"0x{db_start_addr:08X}", "addr", ":  ", (), head, "hex_opcode"]
        width = len(head)
        if db_count > 8:
            parts += [" ..", "hex"]
            width += 3
        parts += [" " * max(0, 24 - width) + "  ", (), f"{'DB':<12s}", "mnem_data",
                  f"{db_count} bytes", "operand"]
        if db_count <= 16:
            hex_all = " ".join(f"{b:02X}" for b in raw)
            parts += [f"  ; {hex_all}", "comment"]
        else:
            hex_head = " ".join(f"{b:02X}" for b in raw[:8])
            hex_tail = " ".join(f"{b:02X}" for b in raw[-4:])
            parts += [f"  ; {hex_head} .. {hex_tail}", "comment"]
        parts += ["\n", ()]
        return parts

    def _instr_line_parts(self, instr):
        raw = instr.raw_bytes
        parts = [f"0x{instr.address:08X}", "addr", ":  ", ()]
        width = 0
        if raw:
            parts += [f"{raw[0]:02X}", "hex_opcode"]
            width = 2
            if len(raw) > 1:
                rest = " " + " ".join(f"{b:02X}" for b in raw[1:])
                parts += [rest, "hex"]
                width += len(rest)
        parts += [" " * max(0, 24 - width) + "  ", (),
                  f"{instr.mnemonic:<12s}", MNEMONIC_TAGS.get(instr.category, "mnem_unknown"),
                  ", ".join(o[0] for o in instr.operands), "operand"]
        if instr.category in TRANSFER_CATEGORIES:
            vals = _int_operand_values(instr)
            if vals:
                val = vals[0]
                parts += [JUMP_ARROW_TEXT[instr.category] + f" 0x{val:04X}", "jump_target"]
        for op_str, val in instr.operands:
            if (op_str.startswith("$") or op_str.startswith("0")) and isinstance(val, int) and len(op_str) >= 6:
                peek = self._bytes_at(val, 4)
                if peek:
                    peek_str = " ".join(f"{b:02X}" for b in peek)
                    parts += [f"  ; [{op_str}]={peek_str}", "comment"]
        conf = instr.confidence * 100
        if conf < 80:
            if conf >= 70:
                parts += ["  ", (), "██", "conf_high"]
            elif conf >= 40:
                parts += ["  ", (), "█░", "conf_med"]
            else:
                parts += ["  ", (), "░░", "conf_low"]
        if instr.evidence:
            parts += [evidence_mark(instr), f"evidence_{instr.evidence}"]
        parts += ["\n", ()]
        return parts

    def _line_parts(self, line):
        """Text and tag pairs of listing line (counted from 1) of the loaded listing."""
        listing = self.instructions
        first, end = listing.line_items(line)
        if listing.is_data(first):
            start = listing.offs[first]
            stop = listing.offs[end - 1] + listing.lens[end - 1]
            return self._data_line(listing.placement.address_of(start), listing.data[start:stop])
        return self._instr_line_parts(listing.instruction(first))

    def _line_text(self, line):
        """Listing line (counted from 1) as plain text, without its line end."""
        return "".join(self._line_parts(line)[0:-2:2])

    def _line_count(self):
        listing = self.instructions
        return listing.line_count() if isinstance(listing, DecodedListing) else 0

    def _show_listing(self):
        """Shows the loaded listing from its first line."""
        self.window.reset()
        t = self.text
        if not self._line_count():
            t.config(state=tk.NORMAL)
            t.delete("1.0", tk.END)
            t.insert(tk.END, self.tr("msg_no_file") + "\n")
            t.config(state=tk.DISABLED)
            self.arrow_canvas.delete("all")
            self.line_canvas.delete("all")
            return
        self.window.show_top(1)
        self.instr_label.config(text=f"{self.tr('status_instr')} {len(self.instructions)}")
        self.root.after(50, self._draw_nav_bar)
        self.root.after(100, self._draw_arrows)

    # ---- helpers for lines and positions ------------------------------

    def _placement(self):
        """Where the loaded listing puts the file's bytes (from base_addr on
        before a file is loaded)."""
        listing = self.instructions
        return listing.placement if isinstance(listing, DecodedListing) else Placement(self.base_addr)

    def _file_offset(self, addr):
        """Offset in the file of the byte the listing shows at addr (None
        when nothing is placed there): the listing starts after the skipped
        header (skip), at base_addr or in the banks of its placement."""
        off = self._placement().offset_of(addr)
        return None if off is None else off + self.skip

    def _bytes_at(self, addr, count):
        """Up to count bytes of the file at listing address addr; empty when
        addr lies before the listing's first byte or past the file."""
        start = self._file_offset(addr)
        if start is None:
            return b""
        return bytes(self.data[start:start + count])

    def _line_height(self):
        try:
            info = self.text.dlineinfo("@0,0")
        except tk.TclError:
            info = None
        return info[3] if info and info[3] > 0 else 16

    def _top_line(self):
        """Listing line (counted from 1) at the top of the view."""
        return self.window.global_line(int(self.text.index("@0,0").split(".")[0]))

    def _instr_at_line(self, line):
        """Instruction shown on listing line (counted from 1), or None."""
        if 1 <= line <= self._line_count():
            return self.instructions[self.instructions.line_first[line - 1]]
        return None

    def _instr_at_event(self, event):
        line = int(self.text.index(f"@{event.x},{event.y}").split(".")[0])
        return self._instr_at_line(self.window.global_line(line))

    def _current_position(self):
        if not self.instructions:
            return None
        instr = self._instr_at_line(self._top_line())
        return instr.address if instr else None

    def _record_position(self, addr):
        self.jump_history.append(addr)
        del self.jump_history[:-HISTORY_LIMIT]

    def _line_of_index(self, idx):
        return self.instructions.line_of(idx)

    # ---- scrolling, line numbers and arrows ---------------------------

    def _on_listing_vscroll(self, *args):
        self.window.on_scrollbar(*args)
        self._draw_line_numbers()

    def _on_listing_yscroll(self, first, last):
        self.window.on_text_scrolled(first, last)
        self._draw_line_numbers()
        # Keep the arrows in step with the view however it was scrolled.
        if self._arrow_job is not None:
            self.root.after_cancel(self._arrow_job)
        self._arrow_job = self.root.after(100, self._redraw_arrows_job)

    def _redraw_arrows_job(self):
        self._arrow_job = None
        self._draw_arrows()

    def _draw_line_numbers(self):
        c = self.line_canvas
        c.delete("all")
        count = self._line_count()
        if not count:
            return
        listing = self.instructions
        top = self._top_line()
        lh = self._line_height()
        # Lines top .. top + 60: the instruction indices t - 1 .. t + 59.
        for line in range(top, min(top + 61, count + 1)):
            addr = listing.address(listing.line_first[line - 1])
            c.create_text(64, 4 + (line - top) * lh, text=f"0x{addr:04X}", anchor="ne",
                          fill="#569CD6", font=("Consolas", 9))

    def _on_listing_motion(self, event):
        instr = self._instr_at_event(event)
        if instr is not None:
            self.pos_label.config(
                text=f"Addr: 0x{instr.address:08X}  Opcode: 0x{instr.opcode:02X}  Len: {instr.length}")

    def _draw_arrows(self):
        c = self.arrow_canvas
        c.delete("all")
        count = self._line_count()
        if not count:
            return
        listing = self.instructions
        transfer_codes = {listing.code_jmp, listing.code_jcc, listing.code_call}
        top = self._top_line()
        lh = self._line_height()
        ch = c.winfo_height()
        first = max(0, top - 10)
        last = min(count, top + 70)
        for line0 in range(first, last):
            idx = listing.line_first[line0]
            if listing.kinds[idx] not in transfer_codes:
                continue
            instr = listing.instruction(idx)
            color = JUMP_ARROW_COLORS[instr.category]
            dash = (4, 4) if instr.category == "Jcc" else None
            for val in _int_operand_values(instr):
                # seen from the transfer's own bank, as its operand means it
                target = listing.index_of(val, listing.offs[idx])
                if target is None:
                    continue
                target_line = listing.line_of(target)
                y1 = min(max(6 + (line0 + 1 - top) * lh, 0), ch)
                y2 = min(max(6 + (target_line - top) * lh, 0), ch)
                if y1 < y2:
                    c.create_line(16, y1, 16, y2 - 5, fill=color, width=2, dash=dash)
                    c.create_polygon(12, y2 - 6, 20, y2 - 6, 16, y2 + 1, fill=color, outline=color)
                else:
                    c.create_line(16, y1, 16, y2 + 5, fill=color, width=2, dash=dash)
                    c.create_polygon(12, y2 + 6, 20, y2 + 6, 16, y2 - 1, fill=color, outline=color)

    # ---- navigation bar -------------------------------------------------

    def _draw_nav_bar(self):
        c = self.nav_canvas
        c.delete("all")
        if not self.data:
            return
        h = c.winfo_height()
        w = c.winfo_width()
        if h < 2 or w < 2:
            h = max(200, len(self.instructions) * 16 / 25)
            w = 55
        total = len(self.data)
        x0, x1 = w - 22, w - 1
        spans = []
        for nr in NAV_REGIONS:
            y0 = int(nr["start"] / total * h)
            y1 = max(int(nr["end"] / total * h), y0 + 2)
            spans.append(y0)
            c.create_rectangle(x0, y0, x1, y1, fill=nr.get("color", "#569CD6"), outline="")
        if not NAV_REGIONS:
            c.create_rectangle(x0, 0, x1, h, fill="#1E1E1E", outline="")
        labelled = set()
        for nr, y0 in zip(NAV_REGIONS, spans):
            key = nr["start"] // 256 * 256
            if y0 > 12 and key not in labelled:
                labelled.add(key)
                c.create_text(w - 25, y0 + 1, text=f"{nr['start']:04X}", anchor="ne",
                              fill="#808080", font=("Consolas", 6))
                c.create_line(w - 23, y0, w - 20, y0, fill="#505050")
        self.nav_h = h
        self.nav_total = total
        self.nav_strip = (x0, x1)

    def _nav_offset(self, y):
        return int(y / self.nav_h * self.nav_total)

    def _on_nav_click(self, event):
        if self.nav_h:
            self._goto_offset(self._nav_offset(event.y))

    def _on_nav_motion(self, event):
        if not self.nav_h:
            return
        offset = self._nav_offset(event.y)
        x0, x1 = getattr(self, "nav_strip", (33, 54))
        color = "?"
        for item in self.nav_canvas.find_overlapping(x0 + 3, event.y, x1, event.y):
            if self.nav_canvas.type(item) == "rectangle":
                fill = self.nav_canvas.itemcget(item, "fill")
                color = NAV_FILL_NAMES.get(fill.upper(), fill)
                break
        self.pos_label.config(text=f"Nav: 0x{offset:06X} [{color}]")

    # ---- seeking --------------------------------------------------------

    def _highlight_line(self, line):
        """Marks listing line (counted from 1); the mark follows the window."""
        self.window.set_highlight(line)

    def _seek(self, addr):
        """Shows addr in the listing, recording the position it leaves."""
        cur = self._current_position()
        if cur is not None and cur != addr:
            self._record_position(cur)
        idx = self.addr_map.get(addr)
        if idx is not None:
            line = self._line_of_index(idx)
            self.window.see(line)
            self._highlight_line(line)
            self.hex_panel.scroll_to(addr)
        elif self.instructions:
            closest = self.instructions.nearest(addr)
            self.window.see(self._line_of_index(closest))
            self.hex_panel.scroll_to(self.instructions.address(closest))
        else:
            messagebox.showinfo(self.tr("msg_no_file"), f"Address 0x{addr:08X} not found.")

    def _goto_offset(self, offset):
        """Seeks to the instruction nearest a file offset (navigation bar, resources)."""
        if not self.instructions:
            return
        cur = self._current_position()
        if cur is not None:
            self._record_position(cur)
        target = self._placement().address_of(offset)
        self._seek(self.instructions.address(self.instructions.nearest(target)))
        del self.jump_history[:-HISTORY_LIMIT]

    def _go_back(self):
        if self.jump_history:
            self._seek(self.jump_history.pop())

    def _goto_address_dialog(self):
        addr_str = simpledialog.askstring(self.tr("menu_goto_addr"), "Enter address (hex):", parent=self.root)
        if not addr_str:
            return
        try:
            addr = int(addr_str, 16)
        except ValueError:
            try:
                addr = int(addr_str, 0)
            except ValueError:
                messagebox.showwarning(self.tr("dlg_error"), f"Cannot parse address: {addr_str}")
                return
        self._seek(addr)

    def _goto_start(self):
        cur = self._current_position()
        if cur is not None:
            self._record_position(cur)
        if self._line_count():
            self.window.show_top(1)

    def _on_listing_click(self, event):
        # The listing is read-only; still move the insertion mark so that
        # the cross-reference refresh knows the chosen line.
        self.text.mark_set(tk.INSERT, f"@{event.x},{event.y}")
        self.window.remember_insert()
        self.text.focus_set()

    def _on_listing_double_click(self, event):
        instr = self._instr_at_event(event)
        if instr is not None and instr.category in TRANSFER_CATEGORIES:
            vals = _int_operand_values(instr)
            if vals:
                self._seek(vals[0])
        return "break"

    # ---- context menu and explanation ---------------------------------

    def _on_listing_context_menu(self, event):
        instr = self._instr_at_event(event)
        if instr is None:
            return
        menu = tk.Menu(self.root, tearoff=0, bg="#2D2D2D", fg="#D4D4D4", activebackground="#264F78")
        menu.add_command(label=f"➤ Explain: {instr.mnemonic}", command=lambda: self._explain_instruction(instr))
        menu.add_command(label=f"➤ Jump PC Here (0x{instr.address:04X})",
                         command=lambda: self._sim_jump_here(instr))
        if instr.category in TRANSFER_CATEGORIES:
            for val in _int_operand_values(instr):
                menu.add_command(label=f"Go to 0x{val:04X}", command=lambda v=val: self._seek(v))
        menu.add_separator()
        menu.add_command(label="Show Xrefs", command=lambda: self.xref_panel.show(instr.address))
        self.context_menu = menu
        try:
            menu.tk_popup(event.x_root, event.y_root)
        finally:
            menu.grab_release()

    def _explanation_text(self, instr):
        cat = instr.category
        desc = CATEGORY_EXPLANATIONS.get(cat, "未知类型指令，副作用待进一步分析。")
        ops = ", ".join(f"{t}:0x{v:X}" for t, v in instr.operands) if instr.operands else "none"
        raw = " ".join(f"{b:02X}" for b in instr.raw_bytes)
        return "\n".join([
            f"{instr.mnemonic}  ({cat})",
            "",
            f"指令地址: 0x{instr.address:04X}",
            f"指令长度: {instr.length} 字节",
            f"操作数: {ops}",
            "",
            f"➤ 语义解释: {desc}",
            "",
            f"原始字节: {raw}",
        ])

    def _explain_instruction(self, instr):
        messagebox.showinfo(f"指令解释 - {instr.mnemonic}", self._explanation_text(instr))

    # ---- export ---------------------------------------------------------

    def _export_listing(self):
        if not self.instructions:
            messagebox.showinfo(self.tr("msg_no_file"), "No disassembly to export.")
            return
        filepath = filedialog.asksaveasfilename(
            title=self.tr("dlg_export_title"), defaultextension=".asm",
            filetypes=[("Assembly", "*.asm"), (self.tr("dlg_filter_text"), "*.txt"),
                       (self.tr("dlg_filter_all"), "*.*")])
        if not filepath:
            return
        try:
            with open(filepath, "w", encoding="utf-8", newline="\n") as f:
                f.write("; Ostrix Disassembly Output\n")
                f.write(f"; Source: {self.filepath}\n")
                f.write(f"; Base: 0x{self.base_addr:08X}  Skip: 0x{self.skip:X}\n")
                f.write(f"; Instructions: {len(self.instructions)}\n")
                f.write("\n")
                # Record by record: the whole listing is never held as text.
                for instr in self.instructions:
                    f.write(format_instruction(instr) + "\n")
            messagebox.showinfo(self.tr("msg_export_ok"), f"{self.tr('msg_save_ok')}:\n{filepath}")
        except Exception as e:
            messagebox.showerror(self.tr("dlg_error"), f"Export failed:\n{e}")
