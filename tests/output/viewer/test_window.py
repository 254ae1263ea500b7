"""Main window: construction, loading, header check, language switch."""

import os
import unittest
from unittest import mock

import viewer_testlib as vt

NES_ROM = b"NES\x1a\x02\x01" + bytes(10) + vt.LISTING_ROM


class WindowTest(vt.AppTestCase):
    rom = NES_ROM
    rom_name = "game.nes"

    def reload_with(self, base="0x0000", skip="0", auto=True):
        app = self.app
        app.base_entry.delete(0, "end")
        app.base_entry.insert(0, base)
        app.skip_entry.delete(0, "end")
        app.skip_entry.insert(0, skip)
        app.auto_header_var.set(auto)
        app._reload()

    def test_window_after_load(self):
        app = self.app
        self.reload_with()
        self.pump()
        self.assertEqual(self.root.title(), "Ostrix-通用指令集反汇编框架")
        self.assertEqual(self.root.minsize(), (900, 600))
        self.assertEqual([app.notebook.tab(t, "text") for t in app.notebook.tabs()],
                         ["统计", "控制流图", "函数", "资源", "十六进制", "交叉引用", "模拟器"])
        menubar = app.menubar
        self.assertEqual([menubar.entrycget(i, "label") for i in range(3)], ["文件", "视图", "帮助"])
        # header detected: skip 16 shown as 0x10, listing decoded from offset 16
        self.assertEqual((app.skip, app.base_addr, app.skip_entry.get()), (16, 0, "0x10"))
        lines = self.listing_lines()
        self.assertEqual(lines[0], "0x00000000:  A9 05                     LD          #0x05  ██")
        self.assertEqual(app.file_label.cget("text"), f"名称: game.nes ({len(NES_ROM)} bytes)")
        self.assertEqual(app.instr_label.cget("text"), f"指令数: {len(app.instructions)}")
        self.assertEqual(len(app.instructions), 9 + 20 + 1 + 201 + 1)
        self.assertEqual(app.addr_map[0x10], 7)
        app.hex_panel.fill()
        self.assertEqual(app.hex_panel.text.get("1.0", "1.end"),
                         "000000  4E 45 53 1A 02 01 00 00 00 00 00 00 00 00 00 00  |NES.............|")
        self.pump(0.2)
        self.assertTrue(app.line_canvas.find_all())
        self.screenshot("window_loaded.png")

    def test_skip_base_and_header_choices(self):
        app = self.app
        cases = [
            # base, skip entry, header check, expected skip, expected base, first address
            ("0x8000", "0", True, 16, 0x8000, 0x8000),
            ("", "2", True, 2, 0, 0),          # a skip typed by the user is kept
            ("16", "0", False, 0, 16, 16),     # check box off: the header is decoded
        ]
        for base, skip, auto, want_skip, want_base, first in cases:
            with self.subTest(base=base, skip=skip, auto=auto):
                self.reload_with(base, skip, auto)
                self.assertEqual((app.skip, app.base_addr), (want_skip, want_base))
                self.assertEqual(app.instructions[0].address, first)
        self.reload_with()

    def test_load_failures_keep_listing(self):
        app = self.app
        self.reload_with()
        before = self.listing_lines()
        app._load_file(os.path.join(self.tmp, "missing.nes"))
        name, args, _ = self.dialogs.last("showerror")
        self.assertEqual(args[0], "错误")
        self.assertTrue(args[1].startswith("打开文件失败:\n"), args[1])
        self.assertEqual(self.listing_lines(), before)
        # a base that is not a number stops the load; the listing stays
        app.base_entry.delete(0, "end")
        app.base_entry.insert(0, "zz")
        with self.assertRaises(ValueError):
            app._load_file(self.rom_path)
        self.assertEqual(self.listing_lines(), before)
        self.reload_with()

    def test_function_address_offset(self):
        app = self.app
        self.reload_with()
        cases = [
            ([0x8010], 0x8000),
            ([0x0010, 0xC020], 0xC000),        # tie: the earlier candidate wins
            ([0x0010, 0xC020, 0x0020], 0x0000),
            ([0x9000], 0),                      # nothing fits
            ([], 0),
        ]
        for addrs, want in cases:
            funcs = [{"name": f"f{a:X}", "addr": a, "end_addr": a + 4, "size": 4} for a in addrs]
            with self.subTest(addrs=addrs), mock.patch.object(self.de, "FUNCTIONS", funcs):
                self.assertEqual(app._guess_func_offset(), want)

    def test_language_switch_twice(self):
        app = self.app
        self.reload_with()
        app.search_panel.entry.insert(0, "RET")
        app.search_panel.next()
        app.base_entry.delete(0, "end")
        app.base_entry.insert(0, "0x1234")
        app._toggle_language()
        self.pump(0.1)
        self.assertEqual(self.root.title(), "Ostrix ISA Disassembly Engine")
        self.assertEqual(app.lang_btn.cget("text"), "中文")
        self.assertEqual(app.menubar.entrycget(0, "label"), "File")
        self.assertEqual(app.file_label.cget("text"), f"Name: game.nes ({len(NES_ROM)} bytes)")
        self.assertEqual((app.base_entry.get(), app.skip_entry.get(), app.search_panel.entry.get()),
                         ("0x0000", "0", ""))
        self.assertEqual(app.search_panel.pos, -1)
        # the wider English toolbar never pushes the language button out
        self.assertGreater(app.lang_btn.winfo_width(), 20)
        self.screenshot("window_english.png")
        app._toggle_language()
        self.pump(0.1)
        self.assertEqual(self.root.title(), "Ostrix-通用指令集反汇编框架")
        self.assertEqual(app.lang_btn.cget("text"), "EN")
        self.assertEqual(app.menubar.entrycget(0, "label"), "文件")
        self.assertEqual(app.file_label.cget("text"), f"名称: game.nes ({len(NES_ROM)} bytes)")
        self.assertTrue(app.auto_header_var.get())
        # only the toolbar and menus were rebuilt: one set of toolbar widgets
        self.assertEqual(sum(1 for w in app.toolbar.winfo_children() if w.winfo_class() == "TEntry"), 3)

    def test_views_follow_their_tabs_after_language_switch(self):
        app = self.app
        app.notebook.select(app.tab_frames["tab_stats"])
        self.reload_with()
        self.pump()
        app._toggle_language()
        self.pump(0.1)
        self.assertEqual([app.notebook.tab(t, "text") for t in app.notebook.tabs()],
                         ["Statistics", "CFG Graph", "Functions", "Resources", "Hex Dump", "Xrefs", "Simulator"])
        try:
            # the call graph, left for its first showing, is drawn when its tab is chosen
            app.cfg_canvas.delete("all")
            app.notebook.select(app.tab_frames["tab_cfg"])
            self.pump(0.6)
            self.assertEqual(app._selected_tab(), "tab_cfg")
            self.assertNotIn("tab_cfg", app._stale_views)
            self.assertTrue(app.cfg_canvas.find_all())
        finally:
            app.notebook.select(app.tab_frames["tab_stats"])
            app._toggle_language()
            self.pump(0.1)
        self.assertEqual(app.notebook.tab(app.tab_frames["tab_cfg"], "text"), "控制流图")

    def test_header_skip_in_peeks_and_hex_dump(self):
        app = self.app
        for base in ("0x0000", "0x8000"):
            with self.subTest(base=base):
                self.reload_with(base)
                self.assertEqual(app.skip, 16)
                b = app.base_addr
                # the peek of JMP 0x000A shows the listing's bytes at 0x000A, not the header's
                jmp = app.instructions[app.addr_map[b + 0x07]]
                line = "".join(app._instr_line_parts(jmp)[0:-2:2])
                if b == 0:
                    self.assertIn("; [0x000A]=10 FE 4C 00", line)
                self.assertEqual(app._bytes_at(b + 0x0A, 4), bytes([0x10, 0xFE, 0x4C, 0x00]))
                self.assertEqual(app._bytes_at(b - 1, 4), b"")
                # the hex dump shows the row of the file holding listing address 0x00F1 (offset 0x101)
                with mock.patch.object(app.hex_panel.text, "see") as see:
                    app.hex_panel.scroll_to(b + 0xF1)
                see.assert_called_once_with(f"{0x101 // 16 + 1}.0")
        self.reload_with()

    def test_tr_falls_back(self):
        app = self.app
        self.assertEqual(app.tr("no_such_key"), "no_such_key")
        app.lang = "fr"
        try:
            self.assertEqual(app.tr("menu_file"), "File")
        finally:
            app.lang = "zh"


class LangDataTest(unittest.TestCase):
    def test_two_languages_same_keys(self):
        vt.need_display()
        import tempfile
        import shutil
        tmp = tempfile.mkdtemp()
        try:
            de, _ = vt.load_program(tmp)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        zh, en = de.LANG_DATA["zh"], de.LANG_DATA["en"]
        self.assertEqual(list(zh), list(en))
        self.assertEqual(len(zh), 101)
        self.assertEqual(set(de.LANG_DATA), {"zh", "en"})
        for key, text in {"title": "Ostrix-通用指令集反汇编框架", "msg_about_title": "关于 Ostrix",
                          "msg_about_text": "Ostrix 未知指令集全自动反汇编框架",
                          "res_note_legend": "绿色=确定(>=75%) | 黄色=可能(<75%)",
                          "msg_save_all_ok": "已保存 {0} 个资源", "status_instr": "指令数:",
                          "chk_auto_header": "自动检测头部"}.items():
            self.assertEqual(zh[key], text)
        self.assertEqual(en["res_note_legend"], "Green=Confirmed(>=75%) | Yellow=Possible(<75%)")
        self.assertEqual(en["msg_save_all_ok"].format(3), "Saved 3 resources")
        self.assertTrue(all(v for v in zh.values()) and all(v for v in en.values()))


if __name__ == "__main__":
    unittest.main()
