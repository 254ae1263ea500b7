"""Listing view: lines, marks, arrows, navigation bar, seeking, history,
search, cross references, hex dump and export."""

import os
import types
from unittest import mock

import harness
import viewer_testlib as vt

NAV_TABLES = harness.FIXTURE_TABLES.replace("NAV_REGIONS = [\n]", """NAV_REGIONS = [
    {"start": 0, "end": 100, "color": "#569CD6"},
    {"start": 100, "end": 200, "color": "#DCDCAA"},
    {"start": 200, "end": 244, "color": "#FF6B6B"},
]""")
assert NAV_TABLES != harness.FIXTURE_TABLES


def at(x, y):
    return types.SimpleNamespace(x=x, y=y)


class ListingTest(vt.AppTestCase):
    tables = NAV_TABLES

    def setUp(self):
        self.app.text.yview_moveto(0)
        self.app.jump_history.clear()
        self.app.search_panel.pos = -1
        self.root.update()

    def line_text(self, addr):
        return self.listing_lines()[self.line_of(addr) - 1]

    def tags_at(self, line, substring):
        col = self.listing_lines()[line - 1].index(substring)
        return self.app.text.tag_names(f"{line}.{col}")

    def test_lines_marks_and_categories(self):
        app = self.app
        self.assertEqual(self.line_text(0x13),
                         "0x00000013:  C0 C1 C2 C3 C4 C5 C6 C7 ..  DB          20 bytes"
                         "  ; C0 C1 C2 C3 C4 C5 C6 C7 .. D0 D1 D2 D3")
        self.assertEqual(self.line_text(0x27), "0x00000027:  60                        RET         ")
        # JMP to the next instruction keeps its category; a confidence of 0.75 shows a full green bar
        self.assertEqual(self.line_text(0x07), "0x00000007:  4C 0A 00                  JMP         0x000A"
                         " ═══► 0x000A  ; [0x000A]=10 FE 4C 00  ██")
        self.assertEqual(app.instructions[3].category, "JMP")
        line = self.line_of(0x07)
        self.assertIn("conf_high", self.tags_at(line, "██"))
        self.assertIn("mnem_jmp", self.tags_at(line, "JMP"))
        # any other JMP with a following instruction becomes Jcc
        self.assertEqual(self.line_text(0x0C), "0x0000000C:  4C 00 00                  JMP         0x0000"
                         " ───► 0x0000  ; [0x0000]=A9 05 AA 01  ██")
        self.assertEqual(app.instructions[5].category, "Jcc")
        self.assertIn("mnem_jcc", self.tags_at(self.line_of(0x0C), "JMP"))
        # confidence 0.80 carries no mark
        self.assertEqual(self.line_text(0x0A), "0x0000000A:  10 FE                     Jcc         0x000A"
                         " ───► 0x000A  ; [0x000A]=10 FE 4C 00")
        self.assertIn("conf_med", self.tags_at(self.line_of(0x02), "█░"))
        # the last instruction is a JMP that stays one
        self.assertEqual(app.instructions[-1].category, "JMP")
        self.assertEqual(len(self.listing_lines()), len(app.instructions) - 19 + 1)
        self.assertEqual(app.instr_label.cget("text"), f"指令数: {len(app.instructions)}")

    def test_separate_data_runs_and_low_confidence(self):
        app = self.app
        small = os.path.join(self.tmp, "small.bin")
        with open(small, "wb") as f:
            f.write(bytes([0xFF, 0xFE, 0x00, 0xFD, 0x01]))
        table = dict(self.de.OPCODE_TABLE)
        table[0x01] = {"mnemonic": "ODD", "length": 1, "category": "MEM", "operands": [], "confidence": 0.30}
        self.addCleanup(app._load_file, self.rom_path)
        with mock.patch.object(self.de, "OPCODE_TABLE", table):
            app._load_file(small)
        self.assertEqual(self.listing_lines(), [
            "0x00000000:  FF FE                     DB          2 bytes  ; FF FE",
            "0x00000002:  00                        NOP         ",
            "0x00000003:  FD                        DB          1 bytes  ; FD",
            "0x00000004:  01                        ODD           ░░",
            ""])
        self.assertIn("conf_low", self.tags_at(4, "░░"))
        self.assertIn("mnem_mem", self.tags_at(4, "ODD"))

    def test_line_numbers_and_arrows_follow_merged_lines(self):
        app = self.app
        app._draw_line_numbers()
        labels = [app.line_canvas.itemcget(i, "text") for i in app.line_canvas.find_all()]
        self.assertEqual(labels[8:12], ["0x0012", "0x0013", "0x0027", "0x0028"])
        self.assertEqual(len(labels), 61)  # indices t - 1 up to t + 59
        app._draw_arrows()
        c = app.arrow_canvas
        lines = [i for i in c.find_all() if c.type(i) == "line"]
        colors = {c.itemcget(i, "fill") for i in lines}
        self.assertEqual(colors, {"#FF6B6B", "#FF8C42", "#569CD6"})
        self.assertTrue(any(c.itemcget(i, "dash") for i in lines if c.itemcget(i, "fill") == "#569CD6"))
        # the CALL at line 3 points down to line 8 (0x0010): tip at 6 + 7 * line height + 1
        lh = app._line_height()
        call_tips = [c.coords(i) for i in c.find_all()
                     if c.type(i) == "polygon" and c.itemcget(i, "fill") == "#FF8C42"]
        self.assertEqual(call_tips[0][-1], 6 + 7 * lh + 1)
        # transfers on lines t - 10 .. t + 69 (0-based) get arrows, t being the top line
        for top, want in ((13, ["#FF6B6B", "#569CD6", "#569CD6"]), (14, ["#569CD6", "#569CD6"]),
                          (143, ["#FF6B6B"]), (144, ["#FF6B6B"]), (142, [])):
            with self.subTest(top=top), mock.patch.object(app, "_top_line", return_value=top):
                app._draw_arrows()
                self.assertEqual([c.itemcget(i, "fill") for i in c.find_all() if c.type(i) == "line"], want)
        app._on_listing_motion(at(*self.app.text.bbox(f"{self.line_of(0x04)}.0")[:2]))
        self.assertEqual(app.pos_label.cget("text"), "Addr: 0x00000004  Opcode: 0x20  Len: 3")

    def test_nav_bar(self):
        app = self.app
        app._draw_nav_bar()
        c = app.nav_canvas
        rects = [i for i in c.find_all() if c.type(i) == "rectangle"]
        self.assertEqual([c.itemcget(i, "fill") for i in rects], ["#569CD6", "#DCDCAA", "#FF6B6B"])
        # 100 and 200 share the 256-byte label slot, so one label is drawn
        texts = [c.itemcget(i, "text") for i in c.find_all() if c.type(i) == "text"]
        self.assertEqual(texts, ["0064"])
        h = app.nav_h
        app._on_nav_motion(at(50, int(150 / 244 * h)))
        self.assertRegex(app.pos_label.cget("text"), r"^Nav: 0x0000[0-9A-F]{2} \[Data/Vars\]$")
        # an unmapped bar takes its height from the instruction count (a real quotient)
        with mock.patch.object(c, "winfo_height", return_value=1), \
                mock.patch.object(app, "instructions", [None] * 1001):
            app._draw_nav_bar()
            self.assertEqual(app.nav_h, 1001 * 16 / 25)
        app._draw_nav_bar()
        app._on_nav_click(at(50, h - 1))
        self.assertTrue(app.jump_history)
        self.assertIn("highlight", app.text.tag_names(f"{self.line_of(0xF1)}.0"))

    def test_seek_listed_unlisted_and_nothing_listed(self):
        app = self.app
        app._seek(0x10)
        line = self.line_of(0x10)
        self.assertEqual(app.text.tag_ranges("highlight")[0].string, f"{line}.0")
        self.assertEqual(len(app.text.tag_ranges("highlight")), 2)
        for addr, shown in ((0x11, 0x10), (0x05, 0x04), (0x1000, 0xF1)):
            with self.subTest(addr=addr):
                app._seek(addr)
                self.root.update()
                self.assertIsNotNone(app.text.bbox(f"{self.line_of(shown)}.0"))
                self.assertEqual(app.text.tag_ranges("highlight")[0].string, f"{line}.0")
        # a data byte inside a merged run is listed: its run line is highlighted
        app._seek(0x20)
        self.assertEqual(app.text.tag_ranges("highlight")[0].string, f"{self.line_of(0x13)}.0")
        saved = app.instructions, app.addr_map
        app.instructions, app.addr_map = [], {}
        try:
            app._seek(0x1234)
        finally:
            app.instructions, app.addr_map = saved
        _, args, _ = self.dialogs.last("showinfo")
        self.assertEqual(args, ("请先打开文件", "Address 0x00001234 not found."))

    def test_history_limit_and_back(self):
        app = self.app
        recorded = []
        targets = [0xF1 if i % 3 == 0 else (0x40 + i) if i % 3 == 1 else 0x00 for i in range(60)]
        for addr in targets:
            self.root.update()
            cur = app._current_position()
            if cur != addr:
                recorded.append(cur)
            app._seek(addr)
        self.root.update()
        self.assertGreater(len(recorded), 50)
        self.assertEqual(app.jump_history, recorded[-50:])

        app.jump_history.clear()
        app.text.yview_moveto(0)
        self.root.update()
        app._seek(0xE0)
        self.root.update()
        away = app._current_position()
        self.assertNotEqual(away, 0)
        app._go_back()
        self.root.update()
        self.assertEqual(app._current_position(), 0)
        app._go_back()
        self.root.update()
        self.assertIsNotNone(app.text.bbox(f"{self.line_of(away)}.0"))
        self.assertEqual(app.jump_history, [0])

    def test_goto_dialog_start_and_double_click(self):
        app = self.app
        d = self.dialogs
        for answer, line_addr in (("27", 0x27), ("0x10", 0x10)):
            d.answers["askstring"] = answer
            app._goto_address_dialog()
            self.assertEqual(app.text.tag_ranges("highlight")[0].string, f"{self.line_of(line_addr)}.0")
        _, args, kwargs = d.last("askstring")
        self.assertEqual(args, ("转到地址...", "Enter address (hex):"))
        d.answers["askstring"] = "zz"
        app._goto_address_dialog()
        self.assertEqual(d.last("showwarning")[1], ("错误", "Cannot parse address: zz"))
        d.answers["askstring"] = ""
        n = len(d.calls)
        app._goto_address_dialog()
        self.assertEqual(len(d.calls), n + 1)
        d.answers.pop("askstring")

        app._seek(0xE0)
        self.root.update()
        before = len(app.jump_history)
        app._goto_start()
        self.root.update()
        self.assertEqual(app._top_line(), 1)
        self.assertEqual(len(app.jump_history), before + 1)

        x, y = app.text.bbox(f"{self.line_of(0x04)}.5")[:2]
        self.assertEqual(app._on_listing_double_click(at(x, y)), "break")
        self.assertEqual(app.text.tag_ranges("highlight")[0].string, f"{self.line_of(0x10)}.0")

    def test_search(self):
        app = self.app

        def search(term, forward=True):
            app.search_panel.entry.delete(0, "end")
            app.search_panel.entry.insert(0, term)
            (app.search_panel.next if forward else app.search_panel.prev)()
            return app.instructions[app.search_panel.pos].address if app.search_panel.pos >= 0 else None

        self.assertEqual(search(" ret "), 0x12)
        self.assertEqual(search("RET"), 0x27)
        self.assertEqual(search("ret", forward=False), 0x12)
        self.assertEqual(search("ret", forward=False), None)
        self.assertEqual(search("ret", forward=False), 0x27)
        # operand values are searched in decimal: 0x10 matches nothing, 16 the CALL
        self.assertEqual(search("0x10"), None)
        self.assertEqual(search("16"), 0x04)
        self.assertEqual(app.text.tag_ranges("highlight")[0].string, f"{self.line_of(0x04)}.0")
        self.assertEqual(search("16"), 0x10)
        # loading keeps the search position: the next search goes on after it
        app._reload()
        self.assertEqual(search("16"), None)
        self.assertEqual(search("16"), 0x04)
        self.assertEqual(search("16"), 0x10)
        app.search_panel.entry.delete(0, "end")
        app.search_panel.next()
        self.assertEqual(app.search_panel.pos, app.addr_map[0x10])  # an empty term does nothing

    def test_xrefs(self):
        app = self.app
        tree = app.xref_panel.tree
        app.xref_panel.show(0x10)
        rows = [tree.item(i, "values") for i in tree.get_children()]
        self.assertEqual(rows, [("Jumps: 0  Calls: 1  Data: 1  (to 0x0010)", "", ""),
                                ("0x0004", "call", "CALL"), ("0x0010", "data", "LD")])
        self.assertEqual(tree.item(tree.get_children()[0], "tags"), ("summary",))
        # refresh takes the line holding the insertion mark
        app.text.mark_set("insert", f"{self.line_of(0x0A)}.3")
        app.xref_panel.refresh()
        rows = [tree.item(i, "values") for i in tree.get_children()]
        self.assertEqual(rows[0][0], "Jumps: 2  Calls: 0  Data: 0  (to 0x000A)")
        self.assertEqual([r[:2] for r in rows[1:]], [("0x0007", "jump"), ("0x000A", "jump")])
        tree.focus(tree.get_children()[1])
        app.xref_panel._on_double_click(None)
        self.assertEqual(app.text.tag_ranges("highlight")[0].string, f"{self.line_of(0x07)}.0")
        # a click in the listing moves the insertion mark used by refresh
        x, y = app.text.bbox(f"{self.line_of(0x04)}.2")[:2]
        app._on_listing_click(at(x, y))
        app.xref_panel.refresh()
        self.assertEqual(tree.item(tree.get_children()[0], "values")[0],
                         "Jumps: 0  Calls: 0  Data: 0  (to 0x0004)")

    def test_context_menu_and_explanation(self):
        app = self.app
        x, y = app.text.bbox(f"{self.line_of(0x04)}.2")[:2]
        ev = types.SimpleNamespace(x=x, y=y, x_root=x + 10, y_root=y + 10)
        app._on_listing_context_menu(ev)
        menu = app.context_menu
        menu.unpost()
        labels = [menu.entrycget(i, "label") if menu.type(i) != "separator" else "-"
                  for i in range(menu.index("end") + 1)]
        self.assertEqual(labels, ["➤ Explain: CALL", "➤ Jump PC Here (0x0004)", "Go to 0x0010", "-", "Show Xrefs"])
        menu.invoke(0)
        _, args, _ = self.dialogs.last("showinfo")
        self.assertEqual(args, ("指令解释 - CALL", "CALL  (CALL)\n\n指令地址: 0x0004\n指令长度: 3 字节\n"
                                "操作数: 0x0010:0x10\n\n➤ 语义解释: 函数调用，保存返回地址后跳转到子程序。"
                                "相当于 function()。\n\n原始字节: 20 10 00"))
        nop = app.instructions[app.addr_map[0x0F]]
        self.assertIn("操作数: none", app._explanation_text(nop))
        data = app.instructions[app.addr_map[0x13]]
        self.assertIn("➤ 语义解释: 未知类型指令，副作用待进一步分析。", app._explanation_text(data))
        menu.invoke(4)
        self.assertEqual(app.xref_panel.tree.item(app.xref_panel.tree.get_children()[0], "values")[0],
                         "Jumps: 0  Calls: 0  Data: 0  (to 0x0004)")

    def test_hex_dump(self):
        app = self.app
        app.hex_panel.fill()
        rows = app.hex_panel.text.get("1.0", "end-1c").split("\n")
        self.assertEqual(len(rows), 16 + 1)
        self.assertEqual(rows[0], "000000  A9 05 AA 01 20 10 00 4C 0A 00 10 FE 4C 00 00 00  |.... ..L....L...|")
        self.assertEqual(rows[15], "0000F0  00 4C F0 00" + " " * 38 + "|.L..            |")
        self.assertIn("offset", app.hex_panel.text.tag_names("1.0"))
        self.assertIn("ascii", app.hex_panel.text.tag_names("1.60"))
        saved = app.data
        try:
            app.data = bytes(40000)
            app.hex_panel.fill()
            self.assertEqual(app.hex_panel.text.get("end-2l linestart", "end-1c").split("  ")[0], "007FF0")
            self.assertEqual(int(app.hex_panel.text.index("end-1c").split(".")[0]), 2048 + 1)
        finally:
            app.data = saved
            app.hex_panel.fill()

    def test_export(self):
        app = self.app
        d = self.dialogs
        out = os.path.join(self.tmp, "out.asm")
        d.answers["asksaveasfilename"] = out
        app._export_listing()
        self.assertEqual(d.last("showinfo")[1], ("反汇编已导出", f"已保存:\n{out}"))
        kwargs = d.last("asksaveasfilename")[2]
        self.assertEqual(kwargs["defaultextension"], ".asm")
        self.assertEqual(kwargs["filetypes"][0], ("Assembly", "*.asm"))
        with open(out, encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[:5], ["; Ostrix Disassembly Output", f"; Source: {self.rom_path}",
                                     "; Base: 0x00000000  Skip: 0x0", f"; Instructions: {len(app.instructions)}", ""])
        self.assertEqual(lines[5:-1], [self.de.format_instruction(i) for i in app.instructions])
        self.assertEqual(lines[-1], "")
        d.answers["asksaveasfilename"] = os.path.join(self.tmp, "no", "such", "dir.asm")
        app._export_listing()
        title, text = d.last("showerror")[1]
        self.assertEqual(title, "错误")
        self.assertTrue(text.startswith("Export failed:\n"))
        d.answers.pop("asksaveasfilename")
        saved = app.instructions
        app.instructions = []
        try:
            app._export_listing()
        finally:
            app.instructions = saved
        self.assertEqual(d.last("showinfo")[1], ("请先打开文件", "No disassembly to export."))
        self.screenshot("listing.png")


# 5000 two-byte instructions: far more lines than the text widget holds.
LARGE_ROM = bytes([0xA9, 0x01]) * 5000


class LargeListingTest(vt.AppTestCase):
    """A listing longer than the window of lines the text widget holds."""

    rom = LARGE_ROM
    rom_name = "large.bin"

    def test_seek_and_scrollbar_far_into_the_file(self):
        app = self.app
        lines = self.listing_lines()
        self.assertLess(len(lines), 1000)
        for addr in (0x1F40, 0x2706, 0x0000):
            with self.subTest(addr=hex(addr)):
                app._seek(addr)
                self.root.update()
                ranges = app.text.tag_ranges("highlight")
                self.assertEqual(len(ranges), 2)
                self.assertTrue(app.text.get(ranges[0], ranges[1]).startswith(f"0x{addr:08X}:  A9 01"))
                self.assertIsNotNone(app.text.bbox(ranges[0]))
                # the line numbers name the lines on screen
                top = app._top_line()
                first_label = app.line_canvas.itemcget(app.line_canvas.find_all()[0], "text")
                self.assertEqual(first_label, f"0x{(top - 1) * 2:04X}")
                self.assertTrue(self.listing_lines()[int(app.text.index("@0,0").split(".")[0]) - 1]
                                .startswith(f"0x{(top - 1) * 2:08X}:"))
        app._on_listing_vscroll("moveto", 0.5)
        self.root.update()
        self.assertEqual(app._top_line(), 2501)
        first, last = app.vscroll.get()
        self.assertAlmostEqual(first, 0.5, places=3)
        # the wheel scrolls on past the edge of the window
        for _ in range(60):
            app.text.yview_scroll(5, "units")
            self.root.update()
        self.assertEqual(app._top_line(), 2801)
        self.assertEqual(app._instr_at_line(2801).address, 2 * 2800)

    def test_selection_is_copied_across_window_moves(self):
        app = self.app
        app._seek(0x0100)
        self.root.update()
        top = int(app.text.index("@0,0").split(".")[0])
        app.text.tag_add("sel", f"{top}.2", f"{top + 1}.10")
        start = app._top_line()
        app._seek(0x2000)   # the window moves away and back
        app._seek(0x0100)
        self.root.update()
        self.root.clipboard_clear()
        app.window.copy_selection()
        self.assertEqual(self.root.clipboard_get(),
                         app._line_text(start)[2:] + "\n" + app._line_text(start + 1)[:10])

    def test_second_load_cancels_the_first(self):
        app = self.app
        small = os.path.join(self.tmp, "small.bin")
        with open(small, "wb") as f:
            f.write(bytes([0x60]))
        self.addCleanup(app._load_file, self.rom_path)
        with mock.patch.object(self.de, "LOAD_AT_ONCE_BYTES", 64), \
                mock.patch.object(self.de, "LOAD_STEP_BYTES", 16), \
                mock.patch.object(self.de, "LOAD_STEP_SECONDS", 0):
            app._load_file(self.rom_path)
            first = app.instructions
            self.assertTrue(app.loader.busy)
            self.assertFalse(first.done)
            self.assertRegex(app.instr_label.cget("text"), r"\(\d+%\)$")
            app._load_file(small)
            self.pump(0.3)
        self.assertFalse(app.loader.busy)
        self.assertFalse(first.done)
        self.assertEqual(self.listing_lines(), ["0x00000000:  60                        RET         ", ""])
        self.assertEqual(app.instr_label.cget("text"), "指令数: 1")

    def test_load_in_steps_ends_with_the_whole_listing(self):
        app = self.app
        with mock.patch.object(self.de, "LOAD_AT_ONCE_BYTES", 64), \
                mock.patch.object(self.de, "LOAD_STEP_BYTES", 512), \
                mock.patch.object(self.de, "LOAD_STEP_SECONDS", 0):
            app._load_file(self.rom_path)
            self.assertTrue(self.listing_lines()[0].startswith("0x00000000:  A9 01"))
            while app.loader.busy:
                self.root.update()
        self.assertEqual(len(app.instructions), 5000)
        self.assertEqual(app.instr_label.cget("text"), "指令数: 5000")
        self.assertEqual([r.address for r in app.instructions[-2:]], [9996, 9998])


if __name__ == "__main__":
    import unittest
    unittest.main()
