_RES_FALLBACK_NOTES = {
    "APU Registers": "Audio register references",
    "Pattern Data": "Tile/graphics data regions",
    "Total Refs": "Total memory-reference instructions",
}

# Extension for "save selected": the first key found in the row's type text wins.
_RES_SAVE_EXTS = (
    ("PNG Image", ".png"), ("JPEG Image", ".jpg"), ("GIF", ".gif"), ("BMP Image", ".bmp"),
    ("ICO Icon", ".ico"), ("TIFF", ".tiff"), ("PDF Document", ".pdf"), ("OGG Audio", ".ogg"),
    ("FLAC Audio", ".flac"), ("MIDI Audio", ".mid"), ("MP3", ".mp3"), ("WAV Audio", ".wav"),
    ("ID3", ".mp3"), ("TrueType Font", ".ttf"), ("OpenType Font", ".otf"), ("WOFF Font", ".woff"),
    ("ZIP Archive", ".zip"), ("RAR Archive", ".rar"), ("7-Zip Archive", ".7z"), ("Image", ".bin"),
    ("Audio", ".bin"), ("Font", ".bin"), ("Archive", ".bin"), ("Text", ".txt"), ("Tile", ".bin"),
)

# Extension for "save all": the first rule with a key in the type name wins.
_RES_SAVE_ALL_EXTS = (
    (("PNG",), ".png"), (("JPEG",), ".jpg"), (("GIF",), ".gif"), (("BMP",), ".bmp"),
    (("ICO",), ".ico"), (("TIFF",), ".tiff"), (("OGG",), ".ogg"), (("FLAC",), ".flac"),
    (("MIDI",), ".mid"), (("MP3", "ID3"), ".mp3"), (("WAV",), ".wav"),
    (("TrueType", "TTF"), ".ttf"), (("OpenType", "OTF"), ".otf"), (("WOFF",), ".woff"),
    (("ZIP",), ".zip"), (("RAR",), ".rar"), (("7-Zip",), ".7z"), (("PDF",), ".pdf"),
    (("Text", "String"), ".txt"),
)

_RES_PICTURE_KEYS = ("Image", "PNG", "JPEG", "GIF", "BMP", "ICO", "TIFF", "Tile", "?BPP")
_RES_AUDIO_KEYS = ("Audio", "MIDI", "MP3", "OGG", "FLAC", "WAV")
_RES_PREVIEW_LIMIT = 1048576


def _res_hex(data):
    return " ".join(f"{b:02X}" for b in data)


class ResourceBrowserMixin:
    """Resource list, previews and saving."""

    def _build_res_tab(self, frame, fill=True):
        top = ttk.Frame(frame)
        top.pack(fill=tk.X)
        ttk.Label(top, text=self.tr("res_title"), font=("Consolas", 9, "bold")).pack(side=tk.LEFT, padx=4)
        ttk.Button(top, text=self.tr("res_btn_save_all"), command=self._save_all_resources).pack(side=tk.RIGHT, padx=2)
        ttk.Button(top, text=self.tr("res_btn_save_sel"), command=self._save_selected_resource).pack(side=tk.RIGHT, padx=2)
        ttk.Button(top, text=self.tr("res_btn_preview"), command=self._preview_resource).pack(side=tk.RIGHT, padx=2)

        split = ttk.PanedWindow(frame, orient=tk.VERTICAL)
        split.pack(fill=tk.BOTH, expand=True)
        list_frame = ttk.Frame(split, style="Black.TFrame")
        split.add(list_frame, weight=3)
        cols = ("type", "offset", "size", "conf", "desc")
        heads = ("res_col_type", "res_col_offset", "res_col_size", "res_col_conf", "res_col_desc")
        widths = (140, 70, 70, 70, 280)
        self.res_tree = ttk.Treeview(list_frame, columns=cols, show="headings", height=12,
                                     style="Resource.Treeview")
        for col, head, width in zip(cols, heads, widths):
            self.res_tree.heading(col, text=self.tr(head), anchor=tk.W)
            self.res_tree.column(col, width=width, anchor=tk.W)
        sb = ttk.Scrollbar(list_frame, orient=tk.VERTICAL, command=self.res_tree.yview)
        self.res_tree.configure(yscrollcommand=sb.set)
        self.res_tree.pack(side=tk.LEFT, fill=tk.BOTH, expand=True)
        sb.pack(side=tk.RIGHT, fill=tk.Y)
        self.res_tree.tag_configure("res_confirmed", foreground="#00FF00", background="#000000")
        self.res_tree.tag_configure("res_possible", foreground="#FFD700", background="#000000")
        self.res_tree.tag_configure("res_uncertain", foreground="#FF6B6B", background="#000000")
        self.res_tree.bind("<Double-1>", self._on_res_double_click)
        self.res_tree.bind("<Button-3>", self._on_res_right_click)

        preview = ttk.LabelFrame(split, text=self.tr("res_preview_title"))
        split.add(preview, weight=2)
        self.res_preview_label = tk.Label(preview, text=self.tr("res_preview_hint"), fg="#00FF00",
                                          bg="#000000", font=("Consolas", 9))
        self.res_preview_label.pack(fill=tk.BOTH, expand=True)
        self.res_image_label = tk.Label(preview, bg="#000000")
        self.res_preview_photo = None
        self.res_note = tk.Label(frame, text="", font=("Consolas", 8), fg="#808080")
        self.res_note.pack(fill=tk.X)
        # row id -> the row's five texts
        self.res_rows = {}
        if fill:
            self._fill_res_list()

    def _fill_res_list(self):
        tree = self.res_tree
        tree.delete(*tree.get_children())
        self.res_rows = {}
        if RESOURCES_DETAIL:
            for res in RESOURCES_DETAIL:
                rt = RESOURCE_TYPE_NAMES.get(res["res_type"], "?")
                conf = res["confidence"]
                desc = res["desc"]
                picture_like = rt in ("Image", "Tile") or "BPP" in res["type_name"] or "Tile" in res["type_name"]
                if picture_like and conf < 0.85:
                    img_depth_fmt = "1BPP 2BPP 3BPP 4BPP 5BPP 6BPP 7BPP 8BPP 15BPP 16BPP 24BPP 32BPP"
                    img_color_fmt = "RGB565 RGB555 RGB888 RGBA8888 BGR565 BGR888"
                    img_layout_fmt = "BitPlane Linear Tile Sprite RLE Gray8 Indexed"
                    img_raw_fmt = "BIN LCD TFT FONT"
                    alt = (f"Alt: {img_depth_fmt} | Color: {img_color_fmt} | "
                           f"Layout: {img_layout_fmt} | Raw: {img_raw_fmt}")
                    desc = f"{desc} | {alt}" if desc else alt
                conf_pct = conf * 100
                vals = (f"[{rt}] {res['type_name']}", f"0x{res['offset']:06X}", f"{res['size']}B",
                        f"{conf_pct:.0f}%", desc)
                if conf >= 0.75:
                    tag = "res_confirmed"
                elif conf >= 0.40:
                    tag = "res_possible"
                else:
                    tag = "res_uncertain"
                self.res_rows[tree.insert("", tk.END, values=vals, tags=(tag,))] = vals
            self.res_note.config(text=f"{len(RESOURCES_DETAIL)} resources detected | {self.tr('res_note_legend')}")
        else:
            for res in RESOURCES:
                if res["type"] == "Strings":
                    note = "Detected text strings in ROM" if res["count"] > 0 else ""
                else:
                    note = _RES_FALLBACK_NOTES.get(res["type"], "")
                vals = (res["type"], "-", str(res["count"]), "-", note)
                self.res_rows[tree.insert("", tk.END, values=vals)] = vals

    def _selected_res_row(self):
        sel = self.res_tree.selection()
        return self.res_rows.get(sel[0]) if sel else None

    def _on_res_double_click(self, event):
        vals = self.res_rows.get(self.res_tree.identify_row(event.y))
        if vals:
            self._res_jump(vals)

    def _res_jump(self, vals):
        if vals[1] == "-":
            return
        self._goto_offset(int(vals[1], 16))

    def _on_res_right_click(self, event):
        iid = self.res_tree.identify_row(event.y)
        if iid:
            self.res_tree.selection_set(iid)
        vals = self._selected_res_row()
        if not vals:
            return
        type_text = vals[0]
        menu = tk.Menu(self.root, tearoff=0, bg="#2D2D2D", fg="#D4D4D4")
        menu.add_command(label="Preview Resource", command=self._preview_resource)
        if any(k in type_text for k in ("Image", "Tile", "PNG", "JPEG", "BMP")):
            menu.add_command(label="Save Image...", command=self._save_selected_resource)
            menu.add_command(label="View as Image", command=self._preview_resource)
        elif any(k in type_text for k in ("Audio", "WAV", "MP3", "OGG")):
            menu.add_command(label="Save Audio...", command=self._save_selected_resource)
        else:
            menu.add_command(label="Save Raw...", command=self._save_selected_resource)
        menu.add_separator()
        menu.add_command(label="Jump to Offset", command=lambda: self._res_jump(vals))
        menu.tk_popup(event.x_root, event.y_root)

    def _res_span(self, vals):
        """Offset and size of a row, the size cut to the loaded file."""
        offset = int(vals[1], 16)
        size_text = vals[2].replace("B", "") if len(vals) > 2 else ""
        size = int(size_text) if size_text else 4096
        if offset + size > len(self.data):
            size = len(self.data) - offset
        return offset, size

    # ------------------------------------------------------------ preview

    def _show_res_text(self, text, font=("Consolas", 9), justify=tk.LEFT, anchor=tk.NW):
        self.res_image_label.pack_forget()
        self.res_preview_photo = None
        self.res_preview_label.config(text=text, font=font, justify=justify, anchor=anchor)
        self.res_preview_label.pack(fill=tk.BOTH, expand=True)

    def _show_res_image(self, img):
        from PIL import ImageTk
        photo = ImageTk.PhotoImage(img)
        self.res_preview_label.pack_forget()
        self.res_image_label.config(image=photo)
        self.res_image_label.pack(fill=tk.BOTH, expand=True)
        self.res_preview_photo = photo  # Tk keeps no reference of its own

    def _preview_resource(self):
        vals = self._selected_res_row()
        if not vals or not self.data:
            return
        try:
            self._preview_row(vals)
        except Exception as e:
            self._show_res_text(f"Preview failed: {e}")

    def _preview_row(self, vals):
        type_name = vals[0]
        offset, size = self._res_span(vals)
        if size <= 0:
            self._show_res_text(f"Resource at 0x{offset:06X} is out of file bounds. "
                                f"Try opening the correct ROM file.",
                                justify=tk.CENTER, anchor=tk.CENTER)
            return
        chunk = self.data[offset:offset + min(size, _RES_PREVIEW_LIMIT)]
        is_picture = any(k in type_name for k in _RES_PICTURE_KEYS)
        uncertain = is_picture and ("?BPP" in type_name or "Image [?" in type_name)

        if "2BPP" in type_name or "Tile" in type_name or "tile" in type_name.lower():
            try:
                self._show_res_image(self._render_tiles(chunk, size))
                return
            except Exception:
                pass
        if uncertain:
            try:
                sheet = self._render_trial_sheet(chunk, size)
                if sheet is not None:
                    self._show_res_image(sheet)
                    return
            except Exception:
                pass
            self._show_res_text(self._uncertain_text(type_name, offset, size, chunk))
        elif is_picture:
            try:
                self._show_res_image(self._decode_picture(chunk))
            except Exception:
                self._show_hex_preview(type_name, offset, chunk)
        elif any(k in type_name for k in _RES_AUDIO_KEYS):
            lines = [f"[AUDIO Resource] {type_name}", "", f"Offset: 0x{offset:06X}",
                     f"Size: {size} bytes", "", "Header (hex):"]
            lines.append(_res_hex(chunk[:128]))
            self._show_res_text("\n".join(lines))
        else:
            self._show_hex_preview(type_name, offset, chunk)

    def _show_hex_preview(self, type_name, offset, chunk):
        lines = [f"[{type_name}]", "", f"Offset: 0x{offset:06X}", f"Size: {len(chunk)} bytes", ""]
        head = chunk[:512]
        for i in range(0, len(head), 16):
            row = head[i:i + 16]
            hex_part = _res_hex(row)
            ascii_part = "".join(chr(b) if 32 <= b <= 126 else "." for b in row)
            lines.append(f"{offset+i:06X}: {hex_part}  {ascii_part}")
        self._show_res_text("\n".join(lines), font=("Consolas", 8))

    @staticmethod
    def _uncertain_text(type_name, offset, size, chunk):
        lines = [f"[UNCERTAIN IMAGE] {type_name}", "", f"Offset: 0x{offset:06X}", f"Size: {size} bytes", "",
                 "--- Possible Formats ---", "",
                 "Color Depth:", "  1BPP  2BPP  3BPP  4BPP  5BPP  6BPP  7BPP  8BPP", "  15BPP  16BPP  24BPP  32BPP", "",
                 "Color Layout:", "  RGB565  RGB555  RGB888  RGBA8888", "  BGR565  BGR888", "",
                 "Storage Layout:", "  BitPlane  Linear  Tile  Sprite", "  RLE  Gray8  Indexed", "",
                 "Raw Format:", "  BIN  LCD  TFT  FONT", "",
                 "Data Preview:"]
        lines.append(_res_hex(chunk[:64]))
        return "\n".join(lines)

    @staticmethod
    def _render_tiles(chunk, size):
        """One grey pixel per byte of a tile bank, enlarged four times."""
        from PIL import Image
        per = max(1, size // 16 // 16)
        width = min(per, 32)
        height = min((size // 16 + per - 1) // per, 32)
        img = Image.new("L", (width, height), 0)
        pixels = img.load()
        for i in range(min(size, width * height, len(chunk))):
            pixels[i % width, i // width] = chunk[i]
        return img.resize((width * 4, height * 4), Image.NEAREST)

    @staticmethod
    def _trial_renderings(chunk, size):
        """The trial renderings of data that may be a picture, as (name, image)
        pairs; a rendering that fails is left out."""
        from PIL import Image

        def packed(bits):
            per_byte = 8 // bits
            w = min(size * per_byte, 256 if bits == 1 else 128)
            h = max(1, -(-size * per_byte // w))
            w, h = min(w, 128), min(h, 128)
            mask = (1 << bits) - 1
            scale = 255 // mask
            out = bytearray(w * h)
            for p in range(w * h):
                byte_index = p // per_byte
                if byte_index < len(chunk):
                    shift = 8 - bits - bits * (p % per_byte)
                    out[p] = ((chunk[byte_index] >> shift) & mask) * scale
            return Image.frombytes("L", (w, h), bytes(out))

        def square(n):
            w = min(max(math.isqrt(n), 1), 128)
            return w, min(max(1, -(-n // w)), 128)

        def rgb565(big_endian):
            if len(chunk) < 2:
                raise ValueError("too short")
            n = len(chunk) // 2
            w, h = square(n)
            out = bytearray(w * h * 3)
            for p in range(min(n, w * h)):
                lo, hi = chunk[2 * p], chunk[2 * p + 1]
                v = (lo << 8 | hi) if big_endian else (hi << 8 | lo)
                r, g, b = v >> 11 & 0x1F, v >> 5 & 0x3F, v & 0x1F
                out[3 * p:3 * p + 3] = bytes(((r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)))
            return Image.frombytes("RGB", (w, h), bytes(out))

        def direct(bits, mode):
            bpp = bits // 8
            n = len(chunk) // bpp
            if n == 0:
                raise ValueError("too short")
            w, h = square(n)
            raw = chunk[:w * h * bpp].ljust(w * h * bpp, b"\0")
            return Image.frombytes(mode, (w, h), bytes(raw))

        makers = (
            ("1BPP Gray", lambda: packed(1)), ("2BPP Gray", lambda: packed(2)),
            ("4BPP Gray", lambda: packed(4)), ("8BPP Gray", lambda: direct(8, "L")),
            ("8BPP Indexed", lambda: direct(8, "L")), ("RGB565 LE", lambda: rgb565(False)),
            ("RGB565 BE", lambda: rgb565(True)), ("RGB888", lambda: direct(24, "RGB")),
            ("RGBA8888", lambda: direct(32, "RGBA")),
        )
        out = []
        for name, make in makers:
            try:
                img = make()
                img = img.resize((min(2 * img.width, 128), min(2 * img.height, 128)), Image.NEAREST)
            except Exception:
                continue
            out.append((name, img))
        return out

    @classmethod
    def _render_trial_sheet(cls, chunk, size):
        """A sheet of the trial renderings with their names, enlarged twice;
        None when nothing could be rendered."""
        from PIL import Image, ImageDraw
        renders = cls._trial_renderings(chunk, size)
        if not renders:
            return None
        cols = min(3, len(renders))
        rows = -(-len(renders) // cols)
        sheet = Image.new("RGB", (cols * 128, rows * (128 + 14)), (32, 32, 32))
        draw = ImageDraw.Draw(sheet)
        for k, (name, img) in enumerate(renders):
            cx, cy = (k % cols) * 128, (k // cols) * (128 + 14)
            thumb = img.copy()
            thumb.thumbnail((124, 110))
            sheet.paste(thumb.convert("RGB"), (cx + 2, cy + 14))
            draw.text((cx + 2, cy + 1), name, fill=(0, 212, 255))
        return sheet.resize((sheet.width * 2, sheet.height * 2), Image.NEAREST)

    @staticmethod
    def _decode_picture(chunk):
        import io
        from PIL import Image
        img = Image.open(io.BytesIO(chunk))
        img.load()
        return img.resize((min(img.width, 200), min(img.height, 160)), Image.LANCZOS)

    # ------------------------------------------------------------ saving

    def _save_selected_resource(self):
        vals = self._selected_res_row()
        if not vals or not self.data:
            return
        try:
            offset, size = self._res_span(vals)
        except ValueError:
            return
        ext = next((e for key, e in _RES_SAVE_EXTS if key in vals[0]), ".bin")
        filepath = filedialog.asksaveasfilename(
            title=self.tr("dlg_save_res_title"), initialfile=f"resource_0x{offset:06X}{ext}",
            defaultextension=ext, filetypes=[("All Files", "*.*"), ("Binary", "*.bin")])
        if not filepath:
            return
        chunk = self.data[offset:offset + max(size, 0)]
        try:
            with open(filepath, "wb") as f:
                f.write(chunk)
            messagebox.showinfo(self.tr("msg_save_ok"), f"Resource saved:\n{filepath}\nSize: {len(chunk)} bytes")
        except Exception as e:
            messagebox.showerror(self.tr("dlg_error"), f"Save failed:\n{e}")

    def _save_all_resources(self):
        if not self.data:
            return
        directory = filedialog.askdirectory(title=self.tr("dlg_save_all_title"))
        if not directory:
            return
        saved = 0
        for res in RESOURCES_DETAIL:
            off, size = res["offset"], res["size"]
            if off + size > len(self.data):
                size = len(self.data) - off
            if size <= 0:
                continue
            type_name = res["type_name"]
            safe_name = type_name.replace(" ", "_").replace("/", "_").replace(":", "_")[:48]
            ext = next((e for keys, e in _RES_SAVE_ALL_EXTS if any(k in type_name for k in keys)), ".bin")
            path = os.path.join(directory, f"{saved:03d}_{safe_name}_0x{off:06X}{ext}")
            try:
                with open(path, "wb") as f:
                    f.write(self.data[off:off + size])
            except Exception:
                continue
            saved += 1
        messagebox.showinfo(self.tr("msg_export_ok"), self.tr("msg_save_all_ok").format(saved) + "\n" + directory)
