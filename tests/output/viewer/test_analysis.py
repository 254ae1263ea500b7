"""Statistics tab, function list, call graph and the two block-graph windows
of the generated viewer, driven on a virtual display."""

import types
import unittest
from unittest import mock

import views_support as vs

NOP, RET = b"\x00", b"\x60"


def call(addr):
    return bytes([0x20, addr & 0xFF, addr >> 8])


def build_rom():
    """Functions 0x80 apart (beyond each other's 64-byte call window):
    f0 calls f1 five times; f1 and f3 call f2; f4 and f5 stand alone; f6 and
    f7 call each other; fg is a function with short and long blocks."""
    rom = bytearray(0x600)

    def put(at, code):
        rom[at:at + len(code)] = code

    put(0x080, call(0x100) * 5 + RET)
    put(0x100, call(0x180) + RET)
    put(0x180, RET)
    put(0x200, call(0x180) + RET)
    put(0x280, RET)
    put(0x300, RET)
    put(0x380, call(0x400) + RET)
    put(0x400, call(0x380) + RET)
    ld = b"\xA9\x01" * 5
    put(0x480, ld + b"\x10\x08"           # 0x480 LD x5, 0x48A Jcc -> 0x494
            + NOP * 3 + b"\x4C\xA0\x04"   # 0x48C NOP x3, 0x48F JMP 0x04A0 (listed as Jcc)
            + NOP * 2                     # 0x492
            + ld + RET + NOP + RET)       # 0x494 LD x5, 0x49E RET, 0x49F NOP, 0x4A0 RET
    rom[0x5FF] = 0x60
    return bytes(rom)


FUNCS = [("f0", 0x080, 0x090), ("f1", 0x100, 0x110), ("f2", 0x180, 0x190), ("f3", 0x200, 0x210),
         ("f4", 0x280, 0x290), ("f5", 0x300, 0x310), ("f6", 0x380, 0x390), ("f7", 0x400, 0x410),
         ("fg", 0x480, 0x480)]


class AnalysisViewsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = vs.load_program(vs.tables(functions=FUNCS, main=0x80))
        cls.root = vs.make_root()
        cls.app = vs.make_app(cls.ns, cls.root)
        cls.root.update()

    @classmethod
    def tearDownClass(cls):
        cls.root.destroy()

    def setUp(self):
        self.app.load(build_rom(), path="/roms/game.bin")
        self.app.seeks.clear()

    def rows(self):
        tree = self.app.func_tree
        return [(tree.item(i, "values"), tree.item(i, "tags")) for i in tree.get_children()]

    def test_statistics_of_a_loaded_rom(self):
        # RET and NOOP occur equally often: RET came first and stays first.
        data = b"NES\x1a" + bytes(12) + bytes([0x60, 0x00, 0x60, 0x00, 0xFF, 0xA9])
        self.app.load(data, skip=16, path="/roms/rom.nes")
        text = self.app.stats_text.get("1.0", "end-1c")
        block = "\u2588"
        expected = "\n".join([
            "FILE INFO", "Name: rom.nes", "Size: 22 bytes", "Skip: 0x10", "Base: 0x00000000", "",
            "DECODE STATS", "Total: 6", "Known: 5", "Unknown: 1", "Decode: 83.3%", "Avg Conf: 73.3%", "",
            "ISA SUMMARY", "Encoding: variable", "Length: 1~3B", "Opcodes: 7", "Regs: 2x8b", "Conf: 65.0%", "",
            "CATEGORY DIST",
            "RET          2  33.3% " + block * 6,
            "NOOP         2  33.3% " + block * 6,
            "DATA         1  16.7% " + block * 3,
            "UNARY        1  16.7% " + block * 3,
        ]) + "\n"
        self.assertEqual(text, expected)
        self.assertEqual(self.app.conf_label.cget("text"), "ISA Confidence: 65.0%")
        self.assertIn("header", self.app.stats_text.tag_names("1.0"))

    def test_statistics_of_an_empty_file(self):
        self.app.load(b"", path=None)
        text = self.app.stats_text.get("1.0", "end-1c")
        self.assertIn("Name: N/A\n", text)
        self.assertIn("Decode: 0.0%\nAvg Conf: 0.0%\n", text)
        self.assertTrue(text.endswith("CATEGORY DIST\n"))

    def test_function_rows_star_and_reference_columns(self):
        rows = {v[0]: (v, t) for v, t in self.rows()}
        self.assertEqual(len(rows), 9)
        self.assertEqual(rows["f0 ★"], (("f0 ★", "0x0080", "16B", "-", "0x0100(C)"), ("main_func",)))
        # called five times from one caller: four listed, one more counted
        self.assertEqual(rows["f1"][0], ("f1", "0x0100", "4B",
                                         "0x0080(C), 0x0083(C), 0x0086(C), 0x0089(C) (+1)", "0x0180(C)"))
        self.assertEqual(rows["f1"][1], ("normal_func",))
        self.assertEqual(rows["f2"][0], ("f2", "0x0180", "1B", "0x0100(C), 0x0200(C)", "-"))
        # the last function runs to the last return of the listing
        self.assertEqual(rows["fg"][0], ("fg", "0x0480", "384B", "-", "0x0494(J), 0x04A0(J)"))

    def test_function_information_outside_the_listing(self):
        cases = [
            # another load base maps it in; callee addresses are turned back with that
            # base; no table function lies above it, so it runs to the last return
            (0x8100, (0x500, [], [("0x8180", "CALL"), ("0x8380", "CALL"), ("0x8400", "CALL"),
                                  ("0x8494", "Jcc"), ("0x84A0", "Jcc")],
                      "-", "0x8180(C), 0x8380(C), 0x8400(C), 0x8494(J) (+1)")),
            # just past the listing: the nearest instruction within 16 bytes stands in
            (0x60F, (1, [], [], "-", "-")),
            # too far from every instruction
            (0x610, (0, [], [], "-", "-")),
        ]
        for addr, expected in cases:
            with self.subTest(addr=hex(addr)):
                self.assertEqual(self.app._get_func_info(addr), expected)

    def test_function_list_before_any_load_shows_table_sizes(self):
        self.app.instructions = []
        self.app._fill_func_list()
        rows = {v[0]: v for v, _ in self.rows()}
        self.assertEqual(rows["f0 ★"], ("f0 ★", "0x0080", "16B", "-", "-"))
        self.assertEqual(rows["fg"], ("fg", "0x0480", "0B", "-", "-"))

    def test_function_row_actions(self):
        app, tree = self.app, self.app.func_tree
        app.show_tab("func")
        iid = tree.get_children()[1]  # f1
        x, y, w, _ = tree.bbox(iid, "#1")
        app._on_func_double_click(types.SimpleNamespace(x=x + w // 2, y=y + 2))
        self.assertEqual(app.seeks, [0x100])

        x4, _, w4, _ = tree.bbox(iid, "#4")
        win = None
        with mock.patch.object(app, "_show_ref_list") as show:
            app._on_func_click(types.SimpleNamespace(x=x4 + w4 // 2, y=y + 2))
            title, entries = show.call_args[0]
        self.assertEqual(title, "Called by: f1")
        self.assertEqual(entries, [("0x0080", "CALL"), ("0x0083", "CALL"), ("0x0086", "CALL"),
                                   ("0x0089", "CALL"), ("0x008C", "CALL")])
        try:
            win = app._show_ref_list(title, entries)
            self.root.update()
            self.assertEqual(win.title(), "Called by: f1")
            self.assertEqual(win.grab_current(), win)
            self.assertTrue(win.geometry().startswith("460x170"))
            text = [w for w in win.winfo_children()[0].winfo_children() if w.winfo_class() == "Text"][0]
            self.assertEqual(text.get("1.0", "2.0"), "0x0080  (CALL)\n")
        finally:
            if win is not None:
                win.destroy()

        with mock.patch.object(vs.tk.Menu, "tk_popup", autospec=True) as popup:
            app._on_func_right_click(types.SimpleNamespace(x=x + 2, y=y + 2, x_root=0, y_root=0))
            menu = popup.call_args[0][0]
        labels = [menu.entrycget(i, "label") if menu.type(i) != "separator" else "-"
                  for i in range(menu.index("end") + 1)]
        self.assertEqual(labels, ["Jump to f1 (0x0100)", "-", "Show Internal CFG: f1", "-", "Size: 4B",
                                  "Called by (5 items) ▸ Click to view", "Calls (1 items) ▸ Click to view"])
        self.assertEqual(menu.entrycget(4, "state"), "disabled")
        menu.destroy()

    def test_call_graph_layers_nodes_edges_and_status(self):
        app = self.app
        app.show_tab("cfg")
        app._draw_call_graph()
        canvas = app.cfg_canvas
        corners = [tuple(canvas.coords(i)[:2]) for i in canvas.find_withtag("func_node")]
        # roots (nobody calls them) share layer 0; f2 is first reached on layer 1;
        # the f6/f7 cycle is unreachable and gets one layer each below
        self.assertEqual(corners, [(80, 40), (440, 156), (680, 156), (320, 40), (560, 40),
                                   (800, 40), (560, 272), (560, 388), (1040, 40)])
        texts = [canvas.itemcget(i, "text") for i in canvas.find_all() if canvas.type(i) == "text"]
        self.assertIn("in:2 out:0", texts)   # f2: called from f1 and f3
        self.assertIn("in:1 out:1", texts)   # f1: five calls from f0 count once
        self.assertIn("0x0080  16B", texts)
        self.assertEqual(len(canvas.find_withtag("call_edge")), 5)
        self.assertEqual(canvas.itemcget(canvas.find_withtag("func_node")[0], "fill"), "#2D5A27")
        self.assertEqual(canvas.cget("scrollregion"), "0 0 1280 544")
        self.assertEqual(app.cfg_status.cget("text"),
                         f"Functions: 9  Calls: 5  Consistency: {app._compute_cfg_consistency()*100:.1f}%")
        self.assertGreater(app.cfg_consistency, 0.0)
        vs.snapshot(canvas, "call_graph")

    def test_call_graph_without_functions_data(self):
        self.app.instructions = []
        self.app.show_tab("cfg")
        self.app._draw_call_graph()
        self.assertEqual(self.app.cfg_status.cget("text"), "No data")

    def test_consistency_score(self):
        cases = [
            # NOP; Jcc back to 0 (its own block: no edge); NOP falling off the end (invalid)
            (b"\x00\x10\xFD\x00", 0.45),
            # NOP merged into the Jcc block it falls into; its stale successor is dropped
            (b"\x00\x00\x10\xFD\x60", 0.60),
            # CALL 4; RET; NOP; RET: every edge valid, returns cover calls
            (b"\x20\x04\x00\x60\x00\x60", 1.0),
        ]
        for rom, score in cases:
            with self.subTest(rom=rom.hex()):
                self.app.load(rom)
                self.assertAlmostEqual(self.app._compute_cfg_consistency(), score)

    def test_function_graph_drops_short_blocks(self):
        blocks = self.app._func_graph_blocks(0x480)
        self.assertEqual([(b.start, b.end) for b in blocks], [(0x480, 0x48C), (0x494, 0x49F), (0x4A1, 0x600)])
        self.assertEqual([(b.successors, b.edge_types, b.predecessors) for b in blocks],
                         [([1], ["branch"], []), ([], [], [0]), ([], [], [])])
        win = self.app._show_func_graph("fg", 0x480)
        try:
            self.root.update()
            canvas = win.graph_canvas
            self.assertEqual(win.title(), "CFG: fg")
            rects = canvas.find_withtag("cfg_block")
            self.assertEqual([tuple(canvas.coords(r)[:2]) for r in rects], [(385, 20), (500, 100), (615, 20)])
            labels = [canvas.itemcget(i, "text") for i in canvas.find_all() if canvas.type(i) == "text"]
            self.assertEqual(labels, ["0x480 [12B]", "0x494 [11B]", "0x4A1 [351B]"])
            edge = canvas.find_withtag("cfg_edge")
            self.assertEqual(len(edge), 1)
            self.assertEqual(canvas.itemcget(edge[0], "fill"), "#6BFF6B")
            self.assertEqual(canvas.cget("scrollregion"), "0 0 845 180")
            vs.snapshot(canvas, "function_graph")
        finally:
            win.destroy()

    def test_function_graph_keeps_wide_layers_reachable(self):
        # f0 runs to the last return of the listing: a layer of many blocks
        # centred on the window, partly left of 0
        win = self.app._show_func_graph("f0", 0x80)
        try:
            canvas = win.graph_canvas
            left, top, right, bottom = map(float, canvas.cget("scrollregion").split())
            xs = [canvas.coords(r)[0] for r in canvas.find_withtag("cfg_block")]
            self.assertLess(min(xs), 0)
            self.assertEqual(left, min(xs))
            self.assertEqual(right, max(xs) + 230)
        finally:
            win.destroy()

    def test_function_graph_builder_edges(self):
        Instruction = self.ns["Instruction"]
        # CALL at the end of the run: its return site has no block
        instrs = [Instruction(0, 0x20, "CALL", 3, b"", [("0x0004", 4)], "CALL", 0.8),
                  Instruction(3, 0x60, "RET", 1, b"", [], "RET", 0.9),
                  Instruction(4, 0x00, "NOP", 1, b"", [], "NOOP", 0.9),
                  Instruction(5, 0x20, "CALL", 3, b"", [("0x0000", 0)], "CALL", 0.8)]
        blocks = self.app._build_func_cfg(instrs)
        self.assertEqual([(b.start, b.successors, b.edge_types) for b in blocks],
                         [(0, [2, 1], ["call", "return_site"]), (3, [], []), (4, [0, 3], ["call", "return_site"])])
        self.assertEqual([b.block_type for b in blocks], ["caller", "terminal", "caller"])
        self.assertEqual(blocks[0].predecessors, [2])

    def test_internal_graph_covers_256_bytes_without_table_size(self):
        segs, size = self.app._internal_segments(0x480)
        self.assertEqual(size, 256)
        self.assertEqual([(s["start"], s["end"]) for s in segs],
                         [(0x480, 0x48C), (0x48C, 0x492), (0x492, 0x494), (0x494, 0x4A0), (0x4A0, 0x580)])
        self.assertEqual([(s["succs"], s["types"]) for s in segs],
                         [([1, 3], ["fallthrough", "branch"]), ([2, 4], ["fallthrough", "branch"]), ([3], ["fallthrough"]),
                          ([4], ["fallthrough"]), ([5], ["fallthrough"])])
        win = self.app._show_internal_cfg("fg", 0x480)
        try:
            self.root.update()
            bar = win.winfo_children()[0].winfo_children()[0]
            self.assertEqual(bar.cget("text"), "fg  0x0480  256B  Segments: 5")
            canvas = win.graph_canvas
            fills = [canvas.itemcget(i, "fill") for i in canvas.find_withtag("segment")]
            self.assertEqual(fills, ["#2D5A27", "#2D3A5A", "#3B5998", "#5A2727", "#5A2727"])
            # the edge past the last segment has no target and is not drawn
            self.assertEqual(len(canvas.find_withtag("seg_edge")), 6)
            texts = [canvas.itemcget(i, "text") for i in canvas.find_all() if canvas.type(i) == "text"]
            self.assertIn("Seg#0 0x0480 [12B]", texts)
            self.assertIn("JMP 0x4A0", texts)
            self.assertIn("LD 0x01", texts)
            self.assertIn("(+2 more)", texts)
            vs.snapshot(canvas, "internal_graph")
        finally:
            win.destroy()

    def test_windows_without_instructions(self):
        self.app.instructions = []
        with mock.patch.object(self.ns["messagebox"], "showinfo") as info:
            self.assertIsNone(self.app._show_func_graph("f1", 0x100))
            self.assertIsNone(self.app._show_internal_cfg("f1", 0x100))
        self.assertEqual([c.args for c in info.call_args_list],
                         [("f1", "No instructions found in this function"), ("f1", "No instructions loaded")])


    def test_long_function_list_keeps_the_biggest_and_says_so(self):
        funcs = [{"name": f"s{k}", "addr": 0x1000 + 16 * k, "end_addr": 0x1000 + 16 * k + 1 + k % 7,
                  "size": 1 + k % 7} for k in range(30)]
        with mock.patch.dict(self.ns, {"FUNCTIONS": funcs, "VIEW_ITEM_LIMIT": 8}):
            self.app._fill_func_list()
            # the eight with table sizes 6 and 7, in table order
            names = [v[0] for v, _ in self.rows()]
            self.assertEqual(names, ["s5", "s6", "s12", "s13", "s19", "s20", "s26", "s27"])
            self.assertEqual(self.app.func_note.cget("text"), "22 smaller functions not shown")
            self.app.show_tab("cfg")
            self.app._draw_call_graph()
            self.assertEqual(len(self.app.cfg_canvas.find_withtag("func_node")), 8)
            self.assertTrue(self.app.cfg_status.cget("text").endswith("(22 smaller functions not shown)"))
        self.app._fill_func_list()
        self.assertEqual(self.app.func_note.cget("text"), "")

if __name__ == "__main__":
    unittest.main()
