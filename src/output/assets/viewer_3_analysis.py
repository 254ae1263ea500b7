from bisect import bisect_left

# Categories that end a straight run of code.
_FLOW_CATS = ("JMP", "Jcc", "CALL", "RET")
# Categories whose operands name a code address.
_REF_CATS = ("CALL", "JMP", "Jcc")
# Load bases tried, in this order, when a table function address falls outside the listing.
_FUNC_BASES = (0x8000, 0xC000, 0x4000, 0x2000, 0x1000, 0x0000)


def _int_values(instr):
    return [v for _, v in instr.operands if isinstance(v, int)]


# A view draws at most this many items (the biggest) and says how many it left out.
VIEW_ITEM_LIMIT = 2000
# A function graph is built from at most this many instructions.
FUNC_BODY_LIMIT = 20000


def _as_listing(instrs):
    """A DecodedListing for the records or listing given (an empty one for nothing)."""
    if isinstance(instrs, DecodedListing):
        return instrs
    listing = DecodedListing(b"")
    if instrs:
        raise TypeError("the analysis views read a DecodedListing")
    return listing


def _biggest(items, size, limit=None):
    """The limit (VIEW_ITEM_LIMIT) biggest of items by size(item), in their
    first order, and how many were left out."""
    limit = VIEW_ITEM_LIMIT if limit is None else limit
    if len(items) <= limit:
        return list(items), 0
    ranked = sorted(range(len(items)), key=lambda k: -size(items[k]))[:limit]
    return [items[k] for k in sorted(ranked)], len(items) - limit


class _ListingIndex:
    """Look-ups on one decoded listing for the function views: its address
    range, its transfers and returns by address, and records of address
    ranges, built from the listing's arrays instead of a scan of records."""

    def __init__(self, instrs):
        listing = _as_listing(instrs)
        self.listing = listing
        self.lo = listing.address(0) if listing else 0
        self.hi = listing.end_address() if listing else 0
        self.ref_idx = listing.indices_of_kinds(_REF_CATS)
        self.call_idx = listing.indices_of_kinds(("CALL",))
        self.ret_idx = listing.indices_of_kinds(("RET",))
        self._targets = None

    def __bool__(self):
        return bool(self.listing)

    def inside(self, addr):
        return self.lo <= addr < self.hi

    def _span(self, idx, start, end):
        """Positions in idx (item indices) of the items with start <= address < end."""
        listing = self.listing
        return bisect_left(idx, listing.first_at_or_after(start)), bisect_left(idx, listing.first_at_or_after(end))

    def refs_between(self, start, end):
        a, b = self._span(self.ref_idx, start, end)
        return [self.listing.instruction(i) for i in self.ref_idx[a:b]]

    def calls_between(self, start, end):
        a, b = self._span(self.call_idx, start, end)
        return [self.listing.instruction(i) for i in self.call_idx[a:b]]

    def rets_between(self, start, end):
        a, b = self._span(self.ret_idx, start, end)
        return [self.listing.instruction(i) for i in self.ret_idx[a:b]]

    def first_ret_from(self, k):
        """The first return at item k or later, or None."""
        r = bisect_left(self.ret_idx, k)
        return self.listing.instruction(self.ret_idx[r]) if r < len(self.ret_idx) else None

    def records(self, start, end, limit=None):
        """Records of the items with start <= address < end (at most limit)."""
        listing = self.listing
        a, b = listing.first_at_or_after(start), listing.first_at_or_after(end)
        if limit is not None:
            b = min(b, a + limit)
        return [listing.instruction(i) for i in range(a, b)]

    def last_between(self, start, end):
        listing = self.listing
        a, b = listing.first_at_or_after(start), listing.first_at_or_after(end)
        return listing.instruction(b - 1) if b > a else None

    def targets(self, addr):
        """The transfers naming addr, in listing order."""
        if self._targets is None:
            # operand value -> referring instructions, kept as item indices
            self._targets = {}
            listing = self.listing
            for i in self.ref_idx:
                for v in listing.operand_values(i):
                    self._targets.setdefault(v, []).append(i)
        return [self.listing.instruction(i) for i in self._targets.get(addr, [])]

    def nearest(self, addr):
        """First listed instruction at the smallest distance from addr."""
        return self.listing.instruction(self.listing.nearest(addr))


class AnalysisViewsMixin:
    """Statistics, function list, call graph and block graphs."""

    # ------------------------------------------------------------ statistics

    def _build_stats_tab(self, frame):
        self.stats_text = tk.Text(frame, font=("Consolas", 9), fg="#D4D4D4", bg="#2D2D2D",
                                  wrap=tk.WORD, padx=6, pady=6, state=tk.DISABLED)
        self.stats_text.pack(fill=tk.BOTH, expand=True)
        self.stats_text.tag_configure("header", foreground="#569CD6", font=("Consolas", 10, "bold"))
        self.stats_text.tag_configure("value", foreground="#CE9178")
        self.stats_text.tag_configure("label", foreground="#9CDCFE")

    def _fill_stats(self):
        listing = _as_listing(self.instructions)
        total = len(listing)
        # Categories by count from the arrays, in their order of first appearance.
        firsts = {}
        for code, name in enumerate(listing.category_names):
            n = listing.kinds.count(code)
            if n:
                first, count = firsts.get(name, (total, 0))
                firsts[name] = (min(first, listing.kinds.find(code)), count + n)
        counts = {name: n for name, (_, n) in sorted(firsts.items(), key=lambda kv: kv[1][0])}
        unknown = counts.get("DATA", 0)
        known = total - unknown
        # An empty file decodes to nothing: its rates read 0 instead of dividing by zero.
        conf_sum = sum(n * listing.op_conf[op] for op, n in enumerate(listing.op_counts) if n)
        avg_conf = conf_sum / total if total else 0.0
        decode_rate = known / total * 100 if total else 0.0
        fname = os.path.basename(self.file_path) if self.file_path else "N/A"

        t = self.stats_text
        t.config(state=tk.NORMAL)
        t.delete("1.0", tk.END)

        def put(text, tag):
            t.insert(tk.END, text + "\n", tag)

        put("FILE INFO", "header")
        put(f"Name: {fname}", "label")
        put(f"Size: {len(self.data)} bytes", "label")
        put(f"Skip: 0x{self.skip:X}", "label")
        put(f"Base: 0x{self.base_addr:08X}", "label")
        put("", "label")
        put("DECODE STATS", "header")
        put(f"Total: {len(self.instructions)}", "label")
        put(f"Known: {known}", "value")
        put(f"Unknown: {unknown}", "label")
        put(f"Decode: {decode_rate:.1f}%", "value")
        put(f"Avg Conf: {avg_conf*100:.1f}%", "value")
        put("", "value")
        put("ISA SUMMARY", "header")
        put(f"Encoding: {ISA_INFO['encoding']}", "label")
        put(f"Length: {ISA_INFO['min_length']}~{ISA_INFO['max_length']}B", "label")
        put(f"Opcodes: {ISA_INFO['opcode_count']}", "label")
        put(f"Regs: {ISA_INFO['reg_count']}x{ISA_INFO['reg_width']}b", "label")
        put(f"Conf: {ISA_INFO['confidence']*100:.1f}%", "value")
        put("", "value")
        put("CATEGORY DIST", "header")
        # sorted() is stable: equal counts keep their order of first appearance
        for cat, cnt in sorted(counts.items(), key=lambda kv: -kv[1]):
            pct = cnt / total * 100
            bar = chr(9608) * int(pct / 5)
            put(f"{cat:8s} {cnt:5d} {pct:5.1f}% {bar}", "label")
        t.config(state=tk.DISABLED)

        self.conf_label.config(text=f"ISA Confidence: {ISA_INFO['confidence']*100:.1f}%")

    # ------------------------------------------------------------ function list

    def _build_func_tab(self, frame):
        cols = ("name", "addr", "size", "called_by", "calls")
        heads = ("func_col_name", "func_col_addr", "func_col_size", "func_col_called_by", "func_col_calls")
        widths = (120, 70, 55, 130, 130)
        self.func_tree = ttk.Treeview(frame, columns=cols, show="headings", height=16)
        for col, head, width in zip(cols, heads, widths):
            self.func_tree.heading(col, text=self.tr(head), anchor=tk.W)
            self.func_tree.column(col, width=width, anchor=tk.W)
        sb = ttk.Scrollbar(frame, orient=tk.VERTICAL, command=self.func_tree.yview)
        self.func_tree.configure(yscrollcommand=sb.set)
        self.func_tree.pack(side=tk.LEFT, fill=tk.BOTH, expand=True)
        sb.pack(side=tk.RIGHT, fill=tk.Y)
        self.func_tree.tag_configure("main_func", foreground="#FFD700")
        self.func_tree.tag_configure("normal_func", foreground="#569CD6")
        self.func_tree.bind("<Double-1>", self._on_func_double_click)
        self.func_tree.bind("<Button-1>", self._on_func_click)
        self.func_tree.bind("<F2>", self._on_func_f2)
        self.func_tree.bind("<Button-3>", self._on_func_right_click)
        # says how many functions a long list leaves out (shown only then)
        self.func_note = ttk.Label(frame, text="", style="Status.TLabel")
        # row id -> display name, address, row values, callers, callees
        self.func_rows = {}
        self._fill_func_list()

    def _fill_func_list(self):
        tree = self.func_tree
        tree.delete(*tree.get_children())
        self.func_rows = {}
        index = _ListingIndex(getattr(self, "instructions", None) or [])
        funcs, left_out = _biggest(FUNCTIONS, self._table_size)
        self.func_note.config(text=f"{left_out} smaller functions not shown" if left_out else "")
        if left_out:
            self.func_note.pack(side=tk.BOTTOM, fill=tk.X, before=self.func_tree)
        else:
            self.func_note.pack_forget()
        for func in funcs:
            size, callers, callees, callers_text, callees_text = self._get_func_info(func["addr"], index)
            if size == 0:
                size = self._table_size(func)
            is_main = func["addr"] == MAIN_FUNC_ADDR
            name = func["name"] + (" ★" if is_main else "")
            vals = (name, f"0x{func['addr']:04X}", f"{size}B", callers_text, callees_text)
            iid = tree.insert("", tk.END, values=vals, tags=("main_func" if is_main else "normal_func",))
            self.func_rows[iid] = {"name": name, "addr": func["addr"], "vals": vals,
                                   "callers": callers, "callees": callees}

    @staticmethod
    def _func_entry(addr):
        for func in FUNCTIONS:
            if func["addr"] == addr:
                return func
        return None

    @staticmethod
    def _table_size(func):
        if func is None:
            return 0
        if func.get("size", 0) > 0:
            return func["size"]
        span = func.get("end_addr", 0) - func["addr"]
        return span if span > 0 else 0

    def _local_start(self, addr, index):
        """Listing address of a table function address, with the offset that
        maps it there (another load base when the chosen one misses)."""
        offset = self.func_addr_offset
        local = addr - offset
        if not index.inside(local):
            for base in _FUNC_BASES:
                if index.inside(addr - base):
                    return addr - base, base
        return local, offset

    def _get_func_info(self, addr, index=None):
        """Size, caller list, callee list and their two texts of the table
        function at addr, measured on the current listing."""
        if index is None:
            index = _ListingIndex(self.instructions)
        size = self._table_size(self._func_entry(addr))
        if not index:
            return size, [], [], "-", "-"
        local, offset = self._local_start(addr, index)
        if not index.inside(local):
            near = index.nearest(local)
            if abs(near.address - local) > 16:
                return size, [], [], "-", "-"
            local = near.address

        local_end = index.hi
        later = [f["addr"] for f in FUNCTIONS if f["addr"] > addr]
        if later:
            nxt = min(later) - offset
            if local <= nxt <= index.hi:
                local_end = nxt

        callers = {}
        for ins in index.targets(addr):
            callers[ins.address] = ins.category
        callees = {}
        for ins in index.refs_between(local, local_end):
            for v in _int_values(ins):
                callees[v + offset] = ins.category

        rets = index.rets_between(local, local_end)
        last_inside = index.last_between(local, local_end)
        if rets:
            size = rets[-1].address + rets[-1].length - local
        elif last_inside is not None:
            size = last_inside.address + last_inside.length - local
        else:
            listing = index.listing
            k = listing.first_at_or_after(local)
            if k < len(listing):
                start = listing.address(k)
                ret = index.first_ret_from(k)
                end = ret.address + ret.length if ret is not None else local_end
                size = end - start
            else:
                size = 0
        size = max(size, 0)

        callers_list = sorted(((f"0x{a:04X}", t) for a, t in callers.items()), key=lambda e: e[0])
        callees_list = sorted(((f"0x{a:04X}", t) for a, t in callees.items()), key=lambda e: e[0])
        return size, callers_list, callees_list, self._ref_text(callers_list), self._ref_text(callees_list)

    @staticmethod
    def _ref_text(entries):
        if not entries:
            return "-"
        text = ", ".join(f"{a}({t[0]})" for a, t in entries[:4])
        if len(entries) > 4:
            text += f" (+{len(entries)-4})"
        return text

    def _selected_func_row(self):
        sel = self.func_tree.selection()
        return self.func_rows.get(sel[0]) if sel else None

    def _on_func_double_click(self, event):
        row = self.func_rows.get(self.func_tree.identify_row(event.y))
        if row:
            self._seek(int(row["vals"][1], 16))

    def _on_func_click(self, event):
        row = self.func_rows.get(self.func_tree.identify_row(event.y))
        if not row:
            return
        col = self.func_tree.identify_column(event.x)
        if col == "#4":
            self._show_ref_list(f"Called by: {row['name']}", row["callers"])
        elif col == "#5":
            self._show_ref_list(f"Calls from: {row['name']}", row["callees"])

    def _on_func_f2(self, event=None):
        row = self._selected_func_row()
        if row:
            self._show_func_graph(row["name"], row["addr"])

    def _on_func_right_click(self, event):
        iid = self.func_tree.identify_row(event.y)
        if iid:
            self.func_tree.selection_set(iid)
        row = self._selected_func_row()
        if not row:
            return
        vals, name = row["vals"], row["name"]
        callers, callees = row["callers"], row["callees"]
        menu = tk.Menu(self.root, tearoff=0, bg="#2D2D2D", fg="#D4D4D4")
        menu.add_command(label=f"Jump to {vals[0]} ({vals[1]})",
                         command=lambda: self._seek(int(vals[1], 16)))
        menu.add_separator()
        menu.add_command(label=f"Show Internal CFG: {vals[0]}",
                         command=lambda: self._show_internal_cfg(row["name"], row["addr"]))
        menu.add_separator()
        menu.add_command(label=f"Size: {vals[2]}", state=tk.DISABLED)
        menu.add_command(label="Called by (" + str(len(callers)) + " items) ▸ Click to view",
                         command=lambda: self._show_ref_list(f"Called by: {name}", callers))
        menu.add_command(label="Calls (" + str(len(callees)) + " items) ▸ Click to view",
                         command=lambda: self._show_ref_list(f"Calls from: {name}", callees))
        menu.tk_popup(event.x_root, event.y_root)

    def _show_ref_list(self, title, entries):
        win = tk.Toplevel(self.root)
        win.title(title)
        win.configure(bg="#2D2D2D")
        win.geometry(f"460x{min(max(len(entries) * 22 + 60, 100), 500)}")
        win.transient(self.root)
        if not entries:
            tk.Label(win, text="(none)", fg="#808080", bg="#2D2D2D",
                     font=("Consolas", 10)).pack(expand=True)
        else:
            body = tk.Frame(win, bg="#2D2D2D")
            body.pack(fill=tk.BOTH, expand=True)
            text = tk.Text(body, font=("Consolas", 10), fg="#D4D4D4", bg="#1E1E1E", padx=8, pady=6)
            sb = ttk.Scrollbar(body, orient=tk.VERTICAL, command=text.yview)
            text.configure(yscrollcommand=sb.set)
            sb.pack(side=tk.RIGHT, fill=tk.Y)
            text.pack(side=tk.LEFT, fill=tk.BOTH, expand=True)
            text.tag_configure("CALL", foreground="#FF8C42")
            text.tag_configure("JMP", foreground="#FF6B6B")
            text.tag_configure("Jcc", foreground="#FF6B9D")
            for addr, rtype in entries:
                text.insert(tk.END, f"{addr}  ({rtype})\n", rtype)
            text.config(state=tk.DISABLED)
        ttk.Button(win, text="Close", command=win.destroy).pack(pady=4)

        def make_modal(event):
            # a grab needs a mapped window; <Map> also reaches the children
            if event.widget is win:
                try:
                    win.grab_set()
                except tk.TclError:
                    pass

        win.bind("<Map>", make_modal)
        return win

    # ------------------------------------------------------------ call graph

    def _build_cfg_tab(self, frame):
        top = ttk.Frame(frame)
        top.pack(fill=tk.X)
        ttk.Button(top, text="Refresh", command=self._draw_call_graph).pack(side=tk.LEFT, padx=2, pady=2)
        self.cfg_status = ttk.Label(top, text="", style="Status.TLabel")
        self.cfg_status.pack(side=tk.LEFT, padx=6)
        body = ttk.Frame(frame)
        body.pack(fill=tk.BOTH, expand=True)
        self.cfg_canvas = tk.Canvas(body, bg="#1E1E1E", highlightthickness=0,
                                    scrollregion=(0, 0, 2000, 2000))
        self._add_scrollbars(body, self.cfg_canvas)
        canvas = self.cfg_canvas
        canvas.bind("<MouseWheel>", lambda e: canvas.yview_scroll(int(-e.delta / 40), "units"))
        # X11 reports wheel turns as buttons 4 and 5 (one notch is a delta of 120)
        canvas.bind("<Button-4>", lambda e: canvas.yview_scroll(-3, "units"))
        canvas.bind("<Button-5>", lambda e: canvas.yview_scroll(3, "units"))
        self.cfg_consistency = 0.0
        self._cfg_retry = None

    @staticmethod
    def _add_scrollbars(parent, canvas):
        xs = ttk.Scrollbar(parent, orient=tk.HORIZONTAL, command=canvas.xview)
        ys = ttk.Scrollbar(parent, orient=tk.VERTICAL, command=canvas.yview)
        canvas.configure(xscrollcommand=xs.set, yscrollcommand=ys.set)
        canvas.grid(row=0, column=0, sticky="nsew")
        ys.grid(row=0, column=1, sticky="ns")
        xs.grid(row=1, column=0, sticky="ew")
        parent.rowconfigure(0, weight=1)
        parent.columnconfigure(0, weight=1)

    @staticmethod
    def _bfs_layers(count, roots, succ):
        """Layer of every node reached breadth-first from roots, and the
        layers as lists in the order their nodes were taken from the queue.
        succ(n) gives n's successors; indices outside 0..count-1 are ignored."""
        layer_of = {}
        layers = []
        queue = deque((r, 0) for r in roots)
        while queue:
            node, layer = queue.popleft()
            if node in layer_of:
                continue
            layer_of[node] = layer
            while len(layers) <= layer:
                layers.append([])
            layers[layer].append(node)
            for s in succ(node):
                if 0 <= s < count and s not in layer_of:
                    queue.append((s, layer + 1))
        return layer_of, layers

    def _draw_call_graph(self):
        canvas = self.cfg_canvas
        if self._cfg_retry is not None:
            self.root.after_cancel(self._cfg_retry)
            self._cfg_retry = None
        canvas.delete("all")
        if canvas.winfo_width() < 10 or canvas.winfo_height() < 10:
            self._cfg_retry = self.root.after(300, self._draw_call_graph)
            return
        if not self.instructions or not FUNCTIONS:
            self.cfg_status.config(text="No data")
            return

        index = _ListingIndex(self.instructions)
        offset = self.func_addr_offset
        funcs, left_out = _biggest(FUNCTIONS, self._table_size)
        nodes = [{"index": i, "addr": f["addr"], "name": f["name"], "size": self._table_size(f),
                  "callees": [], "callers": []} for i, f in enumerate(funcs)]
        node_at = {n["addr"]: n["index"] for n in nodes}  # the last entry of an address wins
        edges = []
        seen = set()
        for node in nodes:
            start = node["addr"] - offset
            for ins in index.calls_between(start, start + node["size"] + 64):
                for v in _int_values(ins):
                    j = node_at.get(v + offset)
                    if j is None or j == node["index"]:
                        continue
                    node["callees"].append(j)
                    nodes[j]["callers"].append(node["index"])
                    if (node["index"], j) not in seen:
                        seen.add((node["index"], j))
                        edges.append((node["index"], j))

        roots = [n["index"] for n in nodes if not n["callers"]] or [0]
        layer_of, layers = self._bfs_layers(len(nodes), roots, lambda k: nodes[k]["callees"])
        for node in nodes:
            if node["index"] not in layer_of:
                layer_of[node["index"]] = len(layers)
                layers.append([node["index"]])

        total_w = max(len(layer) for layer in layers) * 240 + 80
        total_h = len(layers) * 116 + 80
        width = max(total_w, 500)
        canvas.configure(scrollregion=(0, 0, width, max(total_h, 500)))
        pos = {}
        for li, layer in enumerate(layers):
            for i, k in enumerate(layer):
                pos[k] = (40 + (width - len(layer) * 240) / 2 + i * 240, 40 + li * 116)

        for node in nodes:
            x, y = pos[node["index"]]
            if node["addr"] == MAIN_FUNC_ADDR:
                fill, fg = "#2D5A27", "#FFD700"
            else:
                fill, fg = "#3B5998", "#569CD6"
            canvas.create_rectangle(x, y, x + 160, y + 56, fill=fill, outline=fg, width=2,
                                    tags=("func_node",))
            canvas.create_text(x + 80, y + 10, text=node["name"], fill=fg, anchor=tk.N,
                               font=("Consolas", 9, "bold"))
            canvas.create_text(x + 80, y + 26, text=f"0x{node['addr']:04X}  {node['size']}B",
                               fill="#D4D4D4", anchor=tk.N, font=("Consolas", 8))
            canvas.create_text(x + 80, y + 42,
                               text=f"in:{len(set(node['callers']))} out:{len(set(node['callees']))}",
                               fill="#888888", anchor=tk.N, font=("Consolas", 8))
        for a, b in edges:
            (x1, y1), (x2, y2) = pos[a], pos[b]
            canvas.create_line(x1 + 80, y1 + 56, x2 + 80, y2, fill="#FF8C42", width=2,
                               arrow=tk.LAST, arrowshape=(10, 12, 5), tags=("call_edge",))

        self.cfg_consistency = self._compute_cfg_consistency()
        note = f"  ({left_out} smaller functions not shown)" if left_out else ""
        self.cfg_status.config(text=f"Functions: {len(nodes)}  Calls: {len(edges)}  "
                                    f"Consistency: {self.cfg_consistency*100:.1f}%{note}")

    def _compute_cfg_consistency(self):
        """Plausibility of the whole listing as a block graph, from 0 to 1.

        Worked on the listing's arrays: a block is a range of item indices
        [start, end) kept in flat lists, not a record per instruction."""
        listing = _as_listing(self.instructions)
        n_items = len(listing)
        if not n_items:
            return 0.0
        offs, lens, kinds = listing.offs, listing.lens, listing.kinds
        # Block starts as item indices: the first item, the item after a
        # transfer or return, and the targets of transfers that are listed.
        starts = {0}
        for i in listing.indices_of_kinds(_FLOW_CATS):
            k = listing.index_at(offs[i] + lens[i])
            if k is not None:
                starts.add(k)
        for i in listing.indices_of_kinds(_REF_CATS):
            for v in listing.operand_values(i):
                k = listing.index_of(v, offs[i])
                if k is not None:
                    starts.add(k)
        firsts = sorted(starts)
        ends = firsts[1:] + [n_items]
        block_at = {k: b for b, k in enumerate(firsts)}
        names = listing.category_names
        count = len(firsts)
        succs = [[] for _ in range(count)]
        types = [[] for _ in range(count)]
        btype = ["normal"] * count
        for b in range(count):
            last = ends[b] - 1
            cat = names[kinds[last]]
            nk = listing.index_at(offs[last] + lens[last])
            nxt = block_at.get(nk, b + 1) if nk is not None else b + 1
            if cat in _REF_CATS:
                targets = []
                for v in listing.operand_values(last):
                    k = listing.index_of(v, offs[last])
                    t = block_at.get(k) if k is not None else None
                    if t is not None and t != b:
                        targets.append(t)
            else:
                targets = ()
            if cat == "JMP":
                for t in targets:
                    succs[b].append(t)
                    types[b].append("jump")
            elif cat == "Jcc":
                succs[b].append(nxt)
                types[b].append("fallthrough")
                for t in targets:
                    succs[b].append(t)
                    types[b].append("branch")
            elif cat == "CALL":
                for t in targets:
                    succs[b].append(t)
                    types[b].append("call")
                    btype[b] = "caller"
                    btype[t] = "call_target"
                succs[b].append(nxt)
                types[b].append("return_site")
            elif cat == "RET":
                btype[b] = "terminal"
            else:
                succs[b].append(nxt)
                types[b].append("fallthrough")

        # Fold a one-instruction block into the block it merely falls into.
        # Indices within a pass refer to the numbering at the start of the pass.
        for _ in range(3):
            merged_any = False
            kf, ke, ks, kt, kb = [], [], [], [], []
            b = 0
            while b < count:
                if (b + 1 < count and ends[b] - firsts[b] == 1
                        and succs[b] == [b + 1] and types[b] == ["fallthrough"]):
                    kf.append(firsts[b])
                    ke.append(ends[b + 1])
                    ks.append(succs[b + 1])
                    kt.append(types[b + 1])
                    kb.append(btype[b + 1] if btype[b + 1] != "normal" else btype[b])
                    merged_any = True
                    b += 2
                else:
                    kf.append(firsts[b])
                    ke.append(ends[b])
                    ks.append(succs[b])
                    kt.append(types[b])
                    kb.append(btype[b])
                    b += 1
            firsts, ends, succs, types, btype = kf, ke, ks, kt, kb
            count = len(firsts)
            if not merged_any:
                break
            for b in range(count):
                pairs = [(x, t) for x, t in zip(succs[b], types[b]) if x < count]
                succs[b] = [x for x, _ in pairs]
                types[b] = [t for _, t in pairs]

        first_has_pred = any(x == 0 for sl in succs for x in sl)
        succ_total = sum(len(sl) for sl in succs)
        succ_valid = sum(1 for sl in succs for x in sl if 0 <= x < count)
        valid_share = succ_valid / succ_total if succ_total else 0.0
        calls = kinds.count(listing.code_call)
        returns = kinds.count(listing.code_ret)
        return (0.4 * valid_share
                + 0.35 * min(returns / max(calls, 1), 1)
                + 0.25 * (1.0 if not first_has_pred else 0.5))

    @staticmethod
    def _link_predecessors(blocks):
        for b in blocks:
            b.predecessors = []
        for k, b in enumerate(blocks):
            for s in b.successors:
                if 0 <= s < len(blocks):
                    blocks[s].predecessors.append(k)

    # ------------------------------------------------------------ function graph (F2)

    def _build_func_cfg(self, instrs):
        """Basic blocks of a run of instructions, linked by their control flow."""
        if not instrs:
            return []
        instrs = sorted(instrs, key=lambda ins: ins.address)
        listed = {ins.address for ins in instrs}
        starts = {instrs[0].address}
        for ins in instrs:
            if ins.category in _FLOW_CATS and ins.address + ins.length in listed:
                starts.add(ins.address + ins.length)
            starts.update(v for v in _int_values(ins) if v in listed)

        blocks = []
        for ins in instrs:
            if not blocks or ins.address in starts:
                blocks.append(BasicBlock(start=ins.address, end=ins.address, instructions=[]))
            blocks[-1].instructions.append(ins)
            blocks[-1].end = ins.address + ins.length
        block_at = {b.start: k for k, b in enumerate(blocks)}

        for k, b in enumerate(blocks):
            last = b.instructions[-1]
            b.last_instructions = [last]
            nxt_addr = last.address + last.length
            first = next((block_at[v] for v in _int_values(last) if v in block_at), None)

            def add(s, kind):
                b.successors.append(s)
                b.edge_types.append(kind)

            if last.category == "JMP":
                if first is not None:
                    add(first, "jump")
            elif last.category == "Jcc":
                if nxt_addr in block_at:
                    add(block_at[nxt_addr], "fallthrough")
                if first is not None:
                    add(first, "branch")
            elif last.category == "CALL":
                b.block_type = "caller"
                if first is not None:
                    add(first, "call")
                # past the last block this index has no block; the drawing places it
                add(block_at.get(nxt_addr, k + 1), "return_site")
            elif last.category == "RET":
                b.block_type = "terminal"
            elif nxt_addr in block_at and k + 1 < len(blocks):
                add(k + 1, "fallthrough")
        self._link_predecessors(blocks)
        return blocks

    def _func_graph_blocks(self, addr):
        """Blocks of the function graph of the table function at addr, or None."""
        instrs = self.instructions
        if not instrs:
            return None
        index = _ListingIndex(instrs)
        local, _ = self._local_start(addr, index)
        # Up to the last return of the listing, but no more than FUNC_BODY_LIMIT instructions.
        body = index.records(local, index.hi, FUNC_BODY_LIMIT)
        if not body:
            return None
        end = len(body)
        ret_at = [k for k, ins in enumerate(body) if ins.category == "RET"]
        if ret_at:
            end = ret_at[-1] + 1
        else:
            for k in range(1, len(body)):
                if body[k].address - body[k - 1].address > 64:
                    end = k
                    break
        blocks = self._build_func_cfg(body[:end])
        if any(b.end - b.start > 8 for b in blocks):
            kept = [b for b in blocks if b.end - b.start > 8]
            renum = {id(b): k for k, b in enumerate(kept)}
            new_index = {k: renum[id(b)] for k, b in enumerate(blocks) if id(b) in renum}
            for b in kept:
                pairs = [(new_index[s], t) for s, t in zip(b.successors, b.edge_types) if s in new_index]
                b.successors = [s for s, _ in pairs]
                b.edge_types = [t for _, t in pairs]
            self._link_predecessors(kept)
            blocks = kept
        return blocks

    def _show_func_graph(self, func_name, addr):
        blocks = self._func_graph_blocks(addr)
        if blocks is None:
            messagebox.showinfo(func_name, "No instructions found in this function")
            return None
        if not blocks:
            messagebox.showinfo(func_name, "No CFG blocks found")
            return None

        win = tk.Toplevel(self.root)
        win.title(f"CFG: {func_name}")
        win.configure(bg="#1E1E1E")
        win.geometry("900x650")
        body = tk.Frame(win, bg="#1E1E1E")
        body.pack(fill=tk.BOTH, expand=True)
        canvas = tk.Canvas(body, bg="#1E1E1E", highlightthickness=0)
        self._add_scrollbars(body, canvas)

        roots = [k for k, b in enumerate(blocks) if not b.predecessors] or [0]
        _, layers = self._bfs_layers(len(blocks), roots, lambda k: blocks[k].successors)
        pos = {}
        for li, layer in enumerate(layers):
            n = len(layer)
            for p, k in enumerate(layer):
                pos[k] = (50 + p * 230 - (n - 1) * 230 // 2 + 450, 20 + li * 80)
        for k in range(len(blocks)):
            if k not in pos:
                pos[k] = (50 + k * 200, 50 + k * 100)

        edge_colors = {"jump": "#FF6B6B", "call": "#FFD700", "branch": "#6BFF6B"}
        for k, b in enumerate(blocks):
            x, y = pos[k]
            for s, kind in zip(b.successors, b.edge_types):
                tx, ty = pos.get(s, (x + 100, y + 80))
                canvas.create_line(x + 90, y + 60, tx + 90, ty, fill=edge_colors.get(kind, "#888888"),
                                   width=2, arrow=tk.LAST, tags=("cfg_edge",))
            fill = "#6A4C93" if "call" in b.edge_types else "#3B5998"
            canvas.create_rectangle(x, y, x + 180, y + 60, fill=fill, outline="#569CD6", width=2,
                                    tags=("cfg_block",))
            canvas.create_text(x + 90, y + 30, text=f"0x{b.start:X} [{b.end - b.start}B]",
                               fill="#FFFFFF", font=("Consolas", 9))
        # Blocks of a wide layer are centred around x 540 and may start left of 0:
        # the region reaches them so that they can be scrolled into view.
        canvas.configure(scrollregion=(min(0, min(x for x, _ in pos.values())), 0,
                                       max(x for x, _ in pos.values()) + 230,
                                       max(y for _, y in pos.values()) + 80))
        win.graph_canvas = canvas
        return win

    # ------------------------------------------------------------ internal graph

    def _internal_segments(self, addr):
        """Segments of the table function at addr and the size they cover;
        None when nothing is loaded, an empty list when nothing lies inside."""
        instrs = self.instructions
        size = self._table_size(self._func_entry(addr))
        if size <= 0:
            size = 256
        if not instrs:
            return None, size
        index = _ListingIndex(instrs)
        local, _ = self._local_start(addr, index)
        body = index.records(local, local + size, FUNC_BODY_LIMIT)
        if not body:
            return [], size
        listed = {ins.address for ins in body}
        starts = {body[0].address}
        for ins in body:
            if ins.category in ("Jcc", "JMP"):
                starts.add(ins.address + ins.length)
                starts.update(_int_values(ins))
            elif ins.category == "CALL":
                starts.add(ins.address + ins.length)
        starts &= listed

        segs = []
        for ins in body:
            if not segs or ins.address in starts:
                segs.append({"start": ins.address, "end": ins.address, "instrs": [],
                             "succs": [], "types": []})
            segs[-1]["instrs"].append(ins)
            segs[-1]["end"] = ins.address + ins.length
        seg_at = {s["start"]: k for k, s in enumerate(segs)}
        for k, seg in enumerate(segs):
            last = seg["instrs"][-1]
            nxt = seg_at.get(last.address + last.length, k + 1)
            targets = [seg_at[v] for v in _int_values(last) if v in seg_at and seg_at[v] != k]

            def add(s, kind):
                seg["succs"].append(s)
                seg["types"].append(kind)

            if last.category == "Jcc":
                add(nxt, "fallthrough")
                for t in targets:
                    add(t, "branch")
            elif last.category == "JMP":
                for t in targets:
                    add(t, "jump")
            elif last.category == "CALL":
                add(nxt, "return_site")
            elif last.category != "RET":
                add(nxt, "fallthrough")
        return segs, size

    def _show_internal_cfg(self, func_name, addr):
        segs, size = self._internal_segments(addr)
        if segs is None:
            messagebox.showinfo(func_name, "No instructions loaded")
            return None
        if not segs:
            messagebox.showinfo(func_name, "No instructions found")
            return None

        win = tk.Toplevel(self.root)
        win.title(f"Internal CFG: {func_name}")
        win.configure(bg="#1E1E1E")
        win.geometry("1000x700")
        bar = tk.Frame(win, bg="#2D2D2D")
        bar.pack(fill=tk.X)
        tk.Label(bar, text=f"{func_name}  0x{addr:04X}  {size}B  Segments: {len(segs)}",
                 fg="#FFD700", bg="#2D2D2D", font=("Consolas", 10, "bold")).pack(side=tk.LEFT, padx=6, pady=4)
        body = tk.Frame(win, bg="#1E1E1E")
        body.pack(fill=tk.BOTH, expand=True)
        canvas = tk.Canvas(body, bg="#1E1E1E", highlightthickness=0)
        self._add_scrollbars(body, canvas)

        layer_of, layers = self._bfs_layers(len(segs), [0], lambda k: segs[k]["succs"])
        for k in range(len(segs)):
            if k not in layer_of:
                layer_of[k] = len(layers)
                layers.append([k])
        total_w = max(len(layer) for layer in layers) * 260 + 80
        total_h = len(layers) * 130 + 80
        width = max(total_w, 600)
        canvas.configure(scrollregion=(0, 0, width, max(total_h, 400)))
        pos = {}
        for li, layer in enumerate(layers):
            for i, k in enumerate(layer):
                pos[k] = (40 + (width - len(layer) * 260) / 2 + i * 260, 40 + li * 130)

        for si, seg in enumerate(segs):
            x, y = pos[si]
            cats = {ins.category for ins in seg["instrs"]}
            if si == 0:
                fill, outline = "#2D5A27", "#4CAF50"
            elif "RET" in cats:
                fill, outline = "#5A2727", "#F44336"
            elif "Jcc" in cats:
                fill, outline = "#2D3A5A", "#2196F3"
            else:
                fill, outline = "#3B5998", "#569CD6"
            canvas.create_rectangle(x, y, x + 200, y + 80, fill=fill, outline=outline, width=2,
                                    tags=("segment",))
            canvas.create_text(x + 100, y + 8, text=f"Seg#{si} 0x{seg['start']:04X} [{seg['end'] - seg['start']}B]",
                               fill=outline, anchor=tk.N, font=("Consolas", 8, "bold"))
            for line, ins in enumerate(seg["instrs"][:4]):
                ops = ",".join(f"0x{v:02X}" for v in _int_values(ins))
                canvas.create_text(x + 6, y + 22 + 12 * line, text=f"{ins.mnemonic} {ops}".rstrip(),
                                   fill="#D4D4D4", anchor=tk.NW, font=("Consolas", 7))
            extra = len(seg["instrs"]) - 4
            if extra > 0:
                canvas.create_text(x + 6, y + 22 + 12 * 4, text=f"(+{extra} more)",
                                   fill="#D4D4D4", anchor=tk.NW, font=("Consolas", 7))

        edge_colors = {"jump": "#FF6B6B", "branch": "#FF6B9D", "fallthrough": "#448844",
                       "return_site": "#8888CC", "call": "#FF8C42"}
        for si, seg in enumerate(segs):
            x, y = pos[si]
            for s, kind in zip(seg["succs"], seg["types"]):
                if s not in pos:
                    continue
                tx, ty = pos[s]
                canvas.create_line(x + 100, y + 80, tx + 100, ty, fill=edge_colors.get(kind, "#888888"),
                                   width=2, arrow=tk.LAST, arrowshape=(10, 12, 5), tags=("seg_edge",))
        win.graph_canvas = canvas
        return win
