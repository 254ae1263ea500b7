"""Resource browser of the generated viewer: list, colours, previews (with and
without the imaging library), saving one and saving all."""

import os
import sys
import tempfile
import unittest
from unittest import mock

import views_support as vs

CHR_AT = 16 + 16384
FILE_LEN = 0x120000  # more than 1 MiB


def build_file():
    data = bytearray(FILE_LEN)
    data[0:6] = b"NES\x1a\x01\x01"
    data[CHR_AT:CHR_AT + 8192] = bytes((i * 7) & 0xFF for i in range(8192))
    png = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 3
    data[0x6000:0x6000 + 600] = png[:600]
    data[0x7000:0x7000 + 12] = b"RIFF\x10\x00\x00\x00WAVE"
    data[0x8000:0x8000 + 11] = b"HELLO WORLD"
    return bytes(data)


RESOURCES = [
    {"type_name": "Image [2BPP Tile]", "res_type": 0, "offset": CHR_AT, "size": 8192, "confidence": 0.92,
     "desc": "NES CHR: 512 tiles (1x8KB) 40 pat | 2BPP BitPlane Tile BIN"},
    {"type_name": "Image [?BPP]", "res_type": 0, "offset": 0, "size": FILE_LEN, "confidence": 0.45,
     "desc": "Tile:100blk 5.0%"},
    {"type_name": "PNG Image", "res_type": 0, "offset": 0x6000, "size": 600, "confidence": 0.98},
    {"type_name": "WAV Audio", "res_type": 1, "offset": 0x7000, "size": 200, "confidence": 0.75},
    {"type_name": "ASCII String Data", "res_type": 4, "offset": 0x8000, "size": 40, "confidence": 0.74},
    {"type_name": "MP3 (sync1)", "res_type": 1, "offset": FILE_LEN + 256, "size": 64, "confidence": 0.39},
    {"type_name": "ZIP Archive", "res_type": 3, "offset": 0, "size": 0x200000, "confidence": 0.40},
]

ALT = ("Alt: 1BPP 2BPP 3BPP 4BPP 5BPP 6BPP 7BPP 8BPP 15BPP 16BPP 24BPP 32BPP | "
       "Color: RGB565 RGB555 RGB888 RGBA8888 BGR565 BGR888 | "
       "Layout: BitPlane Linear Tile Sprite RLE Gray8 Indexed | Raw: BIN LCD TFT FONT")


def pillow_available():
    try:
        from PIL import Image, ImageDraw, ImageTk  # noqa: F401
        return True
    except ImportError:
        return False


class ResourceBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = vs.load_program(vs.tables(resources_detail=RESOURCES))
        cls.root = vs.make_root()
        cls.app = vs.make_app(cls.ns, cls.root)
        cls.app.data = build_file()
        cls.app.show_tab("res")

    @classmethod
    def tearDownClass(cls):
        cls.root.destroy()

    def row(self, k):
        iid = self.app.res_tree.get_children()[k]
        self.app.res_tree.selection_set(iid)
        return iid

    def preview(self, k):
        self.row(k)
        self.app._preview_resource()
        self.root.update_idletasks()
        app = self.app
        if app.res_image_label.winfo_manager():
            return ("image", app.res_preview_photo.width(), app.res_preview_photo.height())
        return ("text", app.res_preview_label.cget("text"))

    def without_pillow(self):
        return mock.patch.dict(sys.modules, {"PIL": None})

    def test_rows_colours_and_extended_descriptions(self):
        tree = self.app.res_tree
        iids = tree.get_children()
        self.assertEqual([tree.item(i, "tags")[0] for i in iids],
                         ["res_confirmed", "res_possible", "res_confirmed", "res_confirmed",
                          "res_possible", "res_uncertain", "res_possible"])
        rows = [self.app.res_rows[i] for i in iids]
        self.assertEqual(rows[0], ("[Image] Image [2BPP Tile]", "0x004010", "8192B", "92%",
                                   "NES CHR: 512 tiles (1x8KB) 40 pat | 2BPP BitPlane Tile BIN"))
        self.assertEqual(rows[1][4], "Tile:100blk 5.0% | " + ALT)
        self.assertEqual(rows[3][:4], ("[Audio] WAV Audio", "0x007000", "200B", "75%"))
        self.assertEqual(rows[4][0], "[Text] ASCII String Data")
        self.assertEqual(self.app.res_note.cget("text"), "7 resources detected | " + self.app.tr("res_note_legend"))

    def test_tile_bank_is_rendered_as_tiles(self):
        if pillow_available():
            self.assertEqual(self.preview(0), ("image", 128, 64))
            chunk = self.app.data[CHR_AT:CHR_AT + 8192]
            img = self.app._render_tiles(chunk, 8192)
            self.assertEqual(img.size, (128, 64))
            for i in (0, 1, 33, 511):
                self.assertEqual(img.getpixel(((i % 32) * 4 + 3, (i // 32) * 4)), chunk[i])
            img.save(os.path.join(vs.artifacts_dir(), "preview_tiles.png"))
            vs.snapshot(self.app.res_image_label, "preview_tiles_screen")
        with self.without_pillow():
            kind, text = self.preview(0)
        self.assertEqual(kind, "text")
        self.assertTrue(text.startswith("[[Image] Image [2BPP Tile]]\n\nOffset: 0x004010\nSize: 8192 bytes\n\n"
                                        "004010: 00 07 0E 15 1C 23 2A 31 38 3F 46 4D 54 5B 62 69  .....#*18?FMT[bi\n"))

    def test_uncertain_picture_sheet(self):
        if pillow_available():
            self.assertEqual(self.preview(1), ("image", 768, 852))  # 3 x 3 cells, enlarged twice
            self.app._render_trial_sheet(self.app.data[:1048576], FILE_LEN).save(
                os.path.join(vs.artifacts_dir(), "preview_trial_sheet.png"))
            vs.snapshot(self.app.tabs["res"], "resources_tab")
        with self.without_pillow():
            kind, text = self.preview(1)
        self.assertEqual(kind, "text")
        self.assertEqual(text.split("\n")[:8], ["[UNCERTAIN IMAGE] [Image] Image [?BPP]", "", "Offset: 0x000000",
                                                f"Size: {FILE_LEN} bytes", "", "--- Possible Formats ---", "",
                                                "Color Depth:"])
        self.assertTrue(text.endswith("Data Preview:\n4E 45 53 1A 01 01" + " 00" * 58))

    @unittest.skipUnless(pillow_available(), "needs Pillow")
    def test_trial_renderings(self):
        chunk = bytes([0x80, 0x1B, 0x00, 0xF8])
        renders = self.app._trial_renderings(chunk, 4)
        got = [(name, img.size, img.getpixel((0, 0))) for name, img in renders]
        self.assertEqual(got, [
            ("1BPP Gray", (64, 2), 255), ("2BPP Gray", (32, 2), 170), ("4BPP Gray", (16, 2), 136),
            ("8BPP Gray", (4, 4), 0x80), ("8BPP Indexed", (4, 4), 0x80),
            ("RGB565 LE", (2, 4), (24, 113, 0)), ("RGB565 BE", (2, 4), (132, 0, 222)),
            ("RGB888", (2, 2), (0x80, 0x1B, 0x00)), ("RGBA8888", (2, 2), (0x80, 0x1B, 0x00, 0xF8)),
        ])
        self.assertEqual(dict(renders)["1BPP Gray"].getpixel((2, 0)), 0)
        self.assertEqual(dict(renders)["RGB565 LE"].getpixel((0, 2)), (255, 0, 0))
        # a single byte cannot hold a 16-bit pixel: those renderings are left out
        self.assertNotIn("RGB565 LE", [name for name, _ in self.app._trial_renderings(b"\x01", 1)])

    def test_text_previews(self):
        for pillow in (True, False):
            if pillow and not pillow_available():
                continue
            with self.subTest(pillow=pillow), (mock.patch.dict(sys.modules) if pillow else self.without_pillow()):
                # a PNG the imaging library cannot decode falls back to its hex dump
                kind, text = self.preview(2)
                lines = text.split("\n")
                self.assertEqual(lines[:6], ["[[Image] PNG Image]", "", "Offset: 0x006000", "Size: 600 bytes", "",
                                             "006000: 89 50 4E 47 0D 0A 1A 0A 00 01 02 03 04 05 06 07  .PNG............"])
                self.assertEqual(len(lines), 5 + 32)
                self.assertEqual(self.app.res_preview_label.cget("font"), "Consolas 8")

                kind, text = self.preview(5)
                self.assertEqual(text, "Resource at 0x120100 is out of file bounds. Try opening the correct ROM file.")
                self.assertEqual(self.app.res_preview_label.cget("justify"), "center")

                kind, text = self.preview(6)  # larger than 1 MiB: the first 1048576 bytes
                self.assertEqual(text.split("\n")[:4], ["[[Archive] ZIP Archive]", "", "Offset: 0x000000",
                                                        "Size: 1048576 bytes"])

                kind, text = self.preview(3)
                self.assertEqual(text.split("\n")[:7], ["[AUDIO Resource] [Audio] WAV Audio", "", "Offset: 0x007000",
                                                        "Size: 200 bytes", "", "Header (hex):",
                                                        "52 49 46 46 10 00 00 00 57 41 56 45" + " 00" * 116])
                self.assertEqual(len(text.split("\n")), 7)

    @unittest.skipUnless(pillow_available(), "needs Pillow")
    def test_real_picture_is_decoded(self):
        import io
        from PIL import Image
        buf = io.BytesIO()
        Image.new("RGB", (300, 40), (255, 0, 0)).save(buf, "PNG")
        png = buf.getvalue()
        saved = self.app.data
        try:
            self.app.data = saved[:0x6000] + png + saved[0x6000 + len(png):]
            self.assertEqual(self.preview(2), ("image", 200, 40))
        finally:
            self.app.data = saved

    def test_row_menu_and_jump(self):
        cases = [(2, ["Preview Resource", "Save Image...", "View as Image", "-", "Jump to Offset"]),
                 (3, ["Preview Resource", "Save Audio...", "-", "Jump to Offset"]),
                 (4, ["Preview Resource", "Save Raw...", "-", "Jump to Offset"])]
        tree = self.app.res_tree
        for k, expected in cases:
            with self.subTest(row=k):
                iid = tree.get_children()[k]
                x, y, w, _ = tree.bbox(iid, "#1")
                event = mock.Mock(x=x + w // 2, y=y + 2, x_root=0, y_root=0)
                with mock.patch.object(vs.tk.Menu, "tk_popup", autospec=True) as popup:
                    self.app._on_res_right_click(event)
                    menu = popup.call_args[0][0]
                labels = [menu.entrycget(i, "label") if menu.type(i) != "separator" else "-"
                          for i in range(menu.index("end") + 1)]
                menu.destroy()
                self.assertEqual(labels, expected)
                self.app.offsets.clear()
                self.app._on_res_double_click(event)
                self.assertEqual(self.app.offsets, [RESOURCES[k]["offset"]])

    def test_save_selected(self):
        with tempfile.TemporaryDirectory() as tmp:
            target = os.path.join(tmp, "out.png")
            self.row(2)
            with mock.patch.object(self.ns["filedialog"], "asksaveasfilename", return_value=target) as ask, \
                    mock.patch.object(self.ns["messagebox"], "showinfo") as info:
                self.app._save_selected_resource()
            kwargs = ask.call_args.kwargs
            self.assertEqual((kwargs["initialfile"], kwargs["defaultextension"]), ("resource_0x006000.png", ".png"))
            with open(target, "rb") as f:
                self.assertEqual(f.read(), self.app.data[0x6000:0x6000 + 600])
            self.assertEqual(info.call_args.args,
                             (self.app.tr("msg_save_ok"), f"Resource saved:\n{target}\nSize: 600 bytes"))

    def test_save_all_numbers_written_files_in_order(self):
        with tempfile.TemporaryDirectory() as tmp:
            with mock.patch.object(self.ns["filedialog"], "askdirectory", return_value=tmp), \
                    mock.patch.object(self.ns["messagebox"], "showinfo") as info:
                self.app._save_all_resources()
            names = sorted(os.listdir(tmp))
            # the resource beyond the file is skipped and takes no number
            self.assertEqual(names, ["000_Image_[2BPP_Tile]_0x004010.bin", "001_Image_[?BPP]_0x000000.bin",
                                     "002_PNG_Image_0x006000.png", "003_WAV_Audio_0x007000.wav",
                                     "004_ASCII_String_Data_0x008000.txt", "005_ZIP_Archive_0x000000.zip"])
            self.assertEqual(os.path.getsize(os.path.join(tmp, names[0])), 8192)
            self.assertEqual(os.path.getsize(os.path.join(tmp, names[5])), FILE_LEN)
            self.assertEqual(info.call_args.args,
                             (self.app.tr("msg_export_ok"), self.app.tr("msg_save_all_ok").format(6) + "\n" + tmp))


class ResourceFallbackListTest(unittest.TestCase):
    def test_reference_counts_without_detailed_resources(self):
        text = vs.tables().replace('"Strings", "count": 0', '"Strings", "count": 3')
        ns = vs.load_program(text)
        root = vs.make_root()
        try:
            app = vs.make_app(ns, root)
            rows = [app.res_rows[i] for i in app.res_tree.get_children()]
            self.assertEqual(rows, [("Strings", "-", "3", "-", "Detected text strings in ROM"),
                                    ("APU Registers", "-", "0", "-", "Audio register references"),
                                    ("Pattern Data", "-", "0", "-", "Tile/graphics data regions"),
                                    ("Total Refs", "-", "0", "-", "Total memory-reference instructions")])
            app.res_tree.selection_set(app.res_tree.get_children()[0])
            app.data = b"\x00" * 16
            app._preview_resource()
            self.assertTrue(app.res_preview_label.cget("text").startswith("Preview failed: "))
            app._res_jump(rows[0])
            self.assertEqual(app.offsets, [])
        finally:
            root.destroy()


if __name__ == "__main__":
    unittest.main()
