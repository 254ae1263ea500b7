# Main window of the viewer. The tab contents come from the mixins:
#   ListingViewMixin    _show_listing, _seek, _setup_listing_tags,
#                       _export_listing, navigation; its window (ListingWindow)
#                       holds the lines around the view
#   ListingLoader       loader: decodes a file into a DecodedListing
#   AnalysisViewsMixin  _build_stats_tab, _build_cfg_tab, _build_func_tab,
#                       _fill_stats, _fill_func_list, _draw_call_graph
#   DialogsSimMixin     _build_sim_tab and the information windows
#   ResourceBrowserMixin _build_res_tab
# and from the panels it holds:
#   hex_panel (HexDumpPanel), xref_panel (XrefPanel), search_panel (SearchPanel)
# Shared state: root, lang, data, instructions, base_addr, skip, file_path,
# addr_map, jump_history, func_addr_offset, text, notebook, file_label,
# instr_label, pos_label, conf_label and tr().

class DisasmApp(ListingViewMixin, AnalysisViewsMixin, DialogsSimMixin, ResourceBrowserMixin):
    """Main window of the viewer."""

    TAB_KEYS = ("tab_stats", "tab_cfg", "tab_func", "tab_res", "tab_hex", "tab_xref", "tab_sim")

    def __init__(self, root, filepath=None):
        self.root = root
        self.lang = "zh"
        self.data = b""
        self.instructions = []
        self.base_addr = default_base_address()
        # The base the viewer itself put in the base entry: while the entry
        # shows it, each file opens at its own induced base.
        self._filled_base = None
        self.skip = 0
        self.file_path = None
        self.addr_map = {}
        self.jump_history = []
        self.func_addr_offset = 0
        self.search_panel = SearchPanel(self)
        self.loader = ListingLoader(self)
        # Tabs whose contents wait for their first showing after a load.
        self._stale_views = set()
        self.cfg_consistency = 0.0
        # Simulator state
        self.sim_pc = 0
        self.sim_regs = {}
        self.sim_stack = []
        self.sim_mem_access = {}
        self.sim_running = False

        root.title(self.tr("title"))
        root.geometry("1280x800")
        root.minsize(900, 600)
        self._setup_styles()
        self._build_menus()
        root.bind("<Control-o>", lambda e: self._open_file())
        root.bind("<Control-g>", lambda e: self._goto_address_dialog())
        root.bind("<Home>", lambda e: self._goto_start())
        root.bind("<Escape>", lambda e: self._go_back())

        self.toolbar = ttk.Frame(root, padding=4)
        self.toolbar.pack(side=tk.TOP, fill=tk.X)
        self._build_toolbar_widgets()
        self._build_status_bar()
        self._build_main_area()

        if filepath:
            root.after(100, lambda: self._load_file(filepath))

    @property
    def filepath(self):
        return self.file_path

    def tr(self, key):
        table = LANG_DATA.get(self.lang)
        if table is None:
            table = LANG_DATA.get("en", {})
        return table.get(key, key)

    # ---- construction -------------------------------------------------

    def _setup_styles(self):
        style = ttk.Style(self.root)
        try:
            style.theme_use("clam")
        except tk.TclError:
            pass
        style.configure("Title.TLabel", font=("Consolas", 11, "bold"))
        style.configure("Status.TLabel", font=("Consolas", 9))
        # Compact buttons so the whole toolbar fits 1280 pixels in either language.
        style.configure("Toolbar.TButton", font=("Consolas", 9), width=-6, padding=(6, 2))
        style.configure("Black.TFrame", background="#000000")
        style.configure("Resource.Treeview", background="#000000", foreground="#00FF00",
                        fieldbackground="#000000")
        style.map("Resource.Treeview", background=[("selected", "#003300")],
                  foreground=[("selected", "#00FF00")])

    def _build_menus(self):
        menubar = tk.Menu(self.root, tearoff=0)
        file_menu = tk.Menu(menubar, tearoff=0)
        file_menu.add_command(label=self.tr("menu_open"), accelerator="Ctrl+O", command=self._open_file)
        file_menu.add_separator()
        file_menu.add_command(label=self.tr("menu_export"), command=self._export_listing)
        file_menu.add_separator()
        file_menu.add_command(label=self.tr("menu_exit"), accelerator="Alt+F4", command=self.root.destroy)
        menubar.add_cascade(label=self.tr("menu_file"), menu=file_menu)

        view_menu = tk.Menu(menubar, tearoff=0)
        view_menu.add_command(label=self.tr("menu_isa_info"), command=self._show_isa_info)
        view_menu.add_command(label=self.tr("menu_opcode_table"), command=self._show_opcode_table)
        view_menu.add_command(label=self.tr("menu_register"), command=self._show_register_file)
        view_menu.add_separator()
        view_menu.add_command(label=self.tr("menu_go_back"), accelerator="Esc", command=self._go_back)
        view_menu.add_separator()
        view_menu.add_command(label=self.tr("menu_goto_addr"), accelerator="Ctrl+G",
                              command=self._goto_address_dialog)
        view_menu.add_command(label=self.tr("menu_goto_start"), accelerator="Home", command=self._goto_start)
        menubar.add_cascade(label=self.tr("menu_view"), menu=view_menu)

        help_menu = tk.Menu(menubar, tearoff=0)
        help_menu.add_command(label=self.tr("menu_about"), command=self._show_about)
        menubar.add_cascade(label=self.tr("menu_help"), menu=help_menu)

        self.root.config(menu=menubar)
        self.menubar = menubar

    def _build_toolbar_widgets(self):
        tb = self.toolbar
        # Packed first so that a narrow window squeezes the left-hand widgets
        # and never hides the language button.
        self.lang_btn = ttk.Button(tb, text="EN" if self.lang == "zh" else "中文", width=4,
                                   style="Toolbar.TButton", command=self._toggle_language)
        self.lang_btn.pack(side=tk.RIGHT, padx=2)
        ttk.Button(tb, text=self.tr("btn_open"), style="Toolbar.TButton",
                   command=self._open_file).pack(side=tk.LEFT, padx=2)
        ttk.Separator(tb, orient=tk.VERTICAL).pack(side=tk.LEFT, fill=tk.Y, padx=4)

        ttk.Label(tb, text=self.tr("lbl_base_addr"), style="Status.TLabel").pack(side=tk.LEFT, padx=(2, 1))
        self.base_entry = ttk.Entry(tb, width=10, font=("Consolas", 9))
        self.base_entry.insert(0, f"0x{self.base_addr:04X}")
        if self._filled_base is None:
            self._filled_base = self.base_entry.get()
        self.base_entry.bind("<Return>", lambda e: self._reload())
        self.base_entry.pack(side=tk.LEFT, padx=2)

        ttk.Label(tb, text=self.tr("lbl_skip"), style="Status.TLabel").pack(side=tk.LEFT, padx=(2, 1))
        self.skip_entry = ttk.Entry(tb, width=8, font=("Consolas", 9))
        self.skip_entry.insert(0, "0")
        self.skip_entry.bind("<Return>", lambda e: self._reload())
        self.skip_entry.pack(side=tk.LEFT, padx=2)

        ttk.Button(tb, text=self.tr("btn_reload"), style="Toolbar.TButton",
                   command=self._reload).pack(side=tk.LEFT, padx=2)
        ttk.Separator(tb, orient=tk.VERTICAL).pack(side=tk.LEFT, fill=tk.Y, padx=4)
        ttk.Button(tb, text=self.tr("btn_isa_info"), style="Toolbar.TButton",
                   command=self._show_isa_info).pack(side=tk.LEFT, padx=2)
        ttk.Button(tb, text=self.tr("btn_opcodes"), style="Toolbar.TButton",
                   command=self._show_opcode_table).pack(side=tk.LEFT, padx=2)
        ttk.Separator(tb, orient=tk.VERTICAL).pack(side=tk.LEFT, fill=tk.Y, padx=4)

        self.search_panel.build(tb)

        self.auto_header_var = tk.BooleanVar(value=True)
        ttk.Checkbutton(tb, text=self.tr("chk_auto_header"),
                        variable=self.auto_header_var).pack(side=tk.LEFT, padx=6)

    def _build_main_area(self):
        self.paned = ttk.PanedWindow(self.root, orient=tk.HORIZONTAL)
        self.paned.pack(side=tk.TOP, fill=tk.BOTH, expand=True)
        self._sash_placed = False
        self.paned.bind("<Configure>", self._place_sash, add="+")

        left = ttk.Frame(self.paned)
        self.paned.add(left, weight=4)
        hscroll = ttk.Scrollbar(left, orient=tk.HORIZONTAL)
        hscroll.pack(side=tk.BOTTOM, fill=tk.X)

        nav_col = tk.Frame(left, bg="#252526")
        nav_col.pack(side=tk.LEFT, fill=tk.Y)
        self.nav_canvas = tk.Canvas(nav_col, width=55, bg="#252526", highlightthickness=0)
        self.nav_label = tk.Label(nav_col, text=self.tr("nav_label"), font=("Consolas", 7),
                                  fg="#808080", bg="#252526", width=3)
        self.nav_label.pack(side=tk.BOTTOM)
        self.nav_canvas.pack(side=tk.TOP, fill=tk.Y, expand=True)

        self.line_canvas = tk.Canvas(left, width=70, bg="#1E1E1E", highlightthickness=0)
        self.line_canvas.pack(side=tk.LEFT, fill=tk.Y)
        self.arrow_canvas = tk.Canvas(left, width=32, bg="#1E1E1E", highlightthickness=0)
        self.arrow_canvas.pack(side=tk.LEFT, fill=tk.Y)

        self.vscroll = ttk.Scrollbar(left, orient=tk.VERTICAL, command=self._on_listing_vscroll)
        self.vscroll.pack(side=tk.RIGHT, fill=tk.Y)
        self.text = tk.Text(left, font=("Consolas", 10), fg="#D4D4D4", bg="#1E1E1E",
                            insertbackground="white", selectbackground="#264F78",
                            selectforeground="white", wrap=tk.NONE, padx=4, pady=4,
                            cursor="arrow", yscrollcommand=self._on_listing_yscroll,
                            xscrollcommand=hscroll.set)
        hscroll.config(command=self.text.xview)
        self.text.pack(side=tk.LEFT, fill=tk.BOTH, expand=True)
        self._setup_listing_tags()
        self.text.config(state=tk.DISABLED)

        right = ttk.Frame(self.paned)
        self.paned.add(right, weight=1)
        self.notebook = ttk.Notebook(right)
        self.notebook.pack(fill=tk.BOTH, expand=True)
        self.tab_frames = {}
        for key in self.TAB_KEYS:
            frame = ttk.Frame(self.notebook)
            self.notebook.add(frame, text=self.tr(key))
            self.tab_frames[key] = frame
        self._build_stats_tab(self.tab_frames["tab_stats"])
        self._build_cfg_tab(self.tab_frames["tab_cfg"])
        self._build_func_tab(self.tab_frames["tab_func"])
        self._build_res_tab(self.tab_frames["tab_res"], fill=False)
        self._stale_views.add("tab_res")
        self.hex_panel = HexDumpPanel(self, self.tab_frames["tab_hex"])
        self.xref_panel = XrefPanel(self, self.tab_frames["tab_xref"])
        self._build_sim_tab(self.tab_frames["tab_sim"])
        self.notebook.bind("<<NotebookTabChanged>>", self._on_tab_changed)

    def _place_sash(self, event=None):
        # Weights only share out later resizes; the first layout gives the
        # listing most of the width, leaving the tabs room for their labels.
        width = self.paned.winfo_width()
        if self._sash_placed or width < 200:
            return
        self._sash_placed = True
        try:
            self.paned.sashpos(0, width * 13 // 20)
        except tk.TclError:
            pass

    def _build_status_bar(self):
        bar = ttk.Frame(self.root, padding=(4, 2))
        bar.pack(side=tk.BOTTOM, fill=tk.X)
        self.status_bar = bar
        self.file_label = ttk.Label(bar, text=self.tr("status_no_file"), style="Status.TLabel")
        self.file_label.pack(side=tk.LEFT)
        ttk.Separator(bar, orient=tk.VERTICAL).pack(side=tk.LEFT, fill=tk.Y, padx=6)
        self.instr_label = ttk.Label(bar, text=f"{self.tr('status_instr')} 0", style="Status.TLabel")
        self.instr_label.pack(side=tk.LEFT)
        ttk.Separator(bar, orient=tk.VERTICAL).pack(side=tk.LEFT, fill=tk.Y, padx=6)
        self.pos_label = ttk.Label(bar, text="", style="Status.TLabel")
        self.pos_label.pack(side=tk.LEFT)
        self.conf_label = ttk.Label(bar, text="", style="Status.TLabel")
        self.conf_label.pack(side=tk.RIGHT)

    def _selected_tab(self):
        """Key (TAB_KEYS) of the tab shown, found by its frame: labels
        change with the language."""
        try:
            chosen = self.notebook.select()
        except tk.TclError:
            return None
        for key, frame in self.tab_frames.items():
            if str(frame) == chosen:
                return key
        return None

    def _on_tab_changed(self, event=None):
        self._fill_view(self._selected_tab())

    # Each view is computed when its tab is first shown after a load.
    VIEW_FILLERS = {"tab_stats": "_fill_stats", "tab_func": "_fill_func_list",
                    "tab_cfg": "_draw_call_graph", "tab_res": "_fill_res_list"}

    def _fill_view(self, key):
        if key not in self._stale_views or self.loader.busy:
            return
        self._stale_views.discard(key)
        if key == "tab_hex":
            self.hex_panel.fill()
        elif key == "tab_cfg":
            self.root.after(100, self._draw_call_graph)
        elif key in self.VIEW_FILLERS:
            getattr(self, self.VIEW_FILLERS[key])()

    # ---- language -----------------------------------------------------

    def _file_label_text(self):
        if self.file_path:
            fname = os.path.basename(self.file_path)
            return f"{self.tr('stats_name')}: {fname} ({len(self.data)} bytes)"
        return self.tr("status_no_file")

    def _toggle_language(self):
        self.lang = "en" if self.lang == "zh" else "zh"
        self.root.title(self.tr("title"))
        self._build_menus()
        for child in self.toolbar.winfo_children():
            child.destroy()
        self.search_panel.reset()
        self._build_toolbar_widgets()
        self.file_label.config(text=self._file_label_text())
        # The tabs are told apart by their frames, never by their labels,
        # so relabelling them keeps each view's filling on its own tab.
        for key, frame in self.tab_frames.items():
            self.notebook.tab(frame, text=self.tr(key))

    # ---- opening and loading ------------------------------------------

    def _open_file(self):
        path = filedialog.askopenfilename(
            title=self.tr("dlg_open_title"),
            filetypes=[(self.tr("dlg_filter_all"), "*.*"),
                       (self.tr("dlg_filter_rom"), "*.nes *.gb *.gbc *.smd *.sms *.gg *.a26 *.gba *.nds"),
                       (self.tr("dlg_filter_bin"), "*.bin"),
                       (self.tr("dlg_filter_rom2"), "*.rom")])
        if path:
            self._load_file(path)

    def _reload(self):
        if self.file_path:
            self._load_file(self.file_path)

    def _load_file(self, path):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except Exception as e:
            messagebox.showerror(self.tr("dlg_error"), f"{self.tr('msg_open_fail')}:\n{e}")
            return
        self.data = data
        self.file_path = path
        self.file_label.config(text=self._file_label_text())

        # A base or skip that is not a number stops the load here; Tk reports it.
        skip_txt = self.skip_entry.get().strip()
        skip = int(skip_txt, 0) if skip_txt else 0
        if self.auto_header_var.get() and data[:4] == b"NES\x1a" and skip == 0:
            skip = 16
            self.skip_entry.delete(0, tk.END)
            self.skip_entry.insert(0, "0x10")
        if self.base_entry.get() == self._filled_base:
            self._filled_base = f"0x{default_base_address(path, len(data)):04X}"
            self.base_entry.delete(0, tk.END)
            self.base_entry.insert(0, self._filled_base)
        base_txt = self.base_entry.get().strip()
        base = int(base_txt, 0) if base_txt else 0
        self.skip = skip
        self.base_addr = base

        # A large file decodes in steps; the listing shows as its first lines come.
        self.loader.start(memoryview(data)[skip:], placement_for(path, len(data), base))

    def _on_listing_first_lines(self):
        self._show_listing()

    def _show_load_progress(self, done, total):
        pct = done * 100 // total if total else 100
        self.instr_label.config(text=f"{self.tr('status_instr')} {len(self.instructions)}  ({pct}%)")

    def _on_listing_loaded(self):
        """The whole file is decoded: the window takes its final size and the
        views are computed again, each when its tab is shown."""
        self.func_addr_offset = self._guess_func_offset()
        self.instr_label.config(text=f"{self.tr('status_instr')} {len(self.instructions)}")
        self.window.refresh()
        self.root.after(50, self._draw_nav_bar)
        self.root.after(100, self._draw_arrows)
        self._stale_views.update(("tab_stats", "tab_func", "tab_cfg", "tab_hex"))
        # The statistics feed the status bar's confidence: they are filled at once.
        self._stale_views.discard("tab_stats")
        self._fill_stats()
        self._fill_view(self._selected_tab())

    def _guess_func_offset(self):
        """Base that maps most FUNCTIONS addresses into the listing."""
        if not self.instructions or not FUNCTIONS:
            return 0
        lo = self.instructions[0].address
        hi = self.instructions[-1].address + self.instructions[-1].length
        best, best_count = 0, 0
        for cand in (0x8000, 0xC000, 0x0000, 0x4000, 0x2000, 0x1000):
            count = sum(1 for fn in FUNCTIONS if lo <= fn["addr"] - cand < hi)
            if count > best_count:
                best, best_count = cand, count
        return best if best_count >= 1 else 0


def main():
    root = tk.Tk()
    if len(sys.argv) > 1 and sys.argv[1] == "--cli":
        root.withdraw()
        _cli_mode()
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--info":
        root.withdraw()
        _print_info()
        return
    DisasmApp(root, sys.argv[1] if len(sys.argv) > 1 else None)
    root.mainloop()


if __name__ == "__main__":
    main()
