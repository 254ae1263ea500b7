"""Shared fixtures of the analysis-view and resource-browser tests: program
text built from chosen tables, a small application object that carries the
two view mixins, and screenshot helpers."""

import os
import re
import tkinter as tk
import unittest
from tkinter import ttk

import harness


def _replace_block(text, name, body_lines):
    pattern = re.compile(rf"^{name} = \[\n.*?^\]\n", re.M | re.S)
    block = f"{name} = [\n" + "".join(line + "\n" for line in body_lines) + "]\n"
    new, count = pattern.subn(lambda m: block, text)
    assert count == 1, name
    return new


def tables(functions=None, main=-1, resources_detail=None):
    """Fixture tables with chosen FUNCTIONS (name, addr, end_addr),
    MAIN_FUNC_ADDR and RESOURCES_DETAIL (dicts), written as the engine writes them."""
    text = harness.FIXTURE_TABLES
    if functions is not None:
        lines = []
        for name, addr, end in functions:
            size = end - addr if end > addr else 0
            lines.append(f'    {{"name": "{name}", "addr": {addr}, "end_addr": {end}, "size": {size}}},')
        text = _replace_block(text, "FUNCTIONS", lines)
    if resources_detail is not None:
        lines = [f'    {{"type_name": "{r["type_name"]}", "res_type": {r["res_type"]}, '
                 f'"offset": {r["offset"]}, "size": {r["size"]}, "confidence": {r["confidence"]:.2f}, '
                 f'"desc": "{r.get("desc", "")}"}},' for r in resources_detail]
        text = _replace_block(text, "RESOURCES_DETAIL", lines)
    text = re.sub(r"^MAIN_FUNC_ADDR = .*$", f"MAIN_FUNC_ADDR = {main}", text, flags=re.M)
    return text


def load_program(tables_text):
    """Executes the program text built from tables_text and returns its globals."""
    ns = {"__name__": "disasm_engine_under_test"}
    exec(compile(harness.program_text(tables_text), "disasm_engine.py", "exec"), ns)
    return ns


def make_root():
    try:
        root = tk.Tk()
    except tk.TclError as e:
        raise unittest.SkipTest(f"no display: {e}")
    root.geometry("1200x800+0+0")
    style = ttk.Style(root)
    style.theme_use("clam")
    style.configure("Status.TLabel", font=("Consolas", 9))
    style.configure("Black.TFrame", background="#000000")
    style.configure("Resource.Treeview", background="#000000", foreground="#00FF00",
                    fieldbackground="#000000")
    return root


def make_app(ns, root):
    """The viewer's analysis and resource tabs on a minimal application: it
    records seeks and offset jumps instead of moving a listing."""

    class App(ns["AnalysisViewsMixin"], ns["ResourceBrowserMixin"]):
        def __init__(self, root):
            self.root = root
            self.lang = "en"
            self.data = b""
            self.instructions = []
            self.base_addr = 0
            self.skip = 0
            self.file_path = None
            self.addr_map = {}
            self.jump_history = []
            self.func_addr_offset = 0
            self.seeks = []
            self.offsets = []
            self.conf_label = ttk.Label(root, text="")
            self.conf_label.pack(side=tk.BOTTOM)
            self.notebook = ttk.Notebook(root)
            self.notebook.pack(fill=tk.BOTH, expand=True)
            self.tabs = {}
            for key, build in (("stats", self._build_stats_tab), ("cfg", self._build_cfg_tab),
                               ("func", self._build_func_tab), ("res", self._build_res_tab)):
                frame = ttk.Frame(self.notebook)
                self.notebook.add(frame, text=key)
                self.tabs[key] = frame
                build(frame)

        def tr(self, key):
            table = ns["LANG_DATA"].get(self.lang) or ns["LANG_DATA"]["en"]
            return table.get(key, key)

        def _seek(self, addr):
            self.seeks.append(addr)

        def _goto_offset(self, offset):
            self.offsets.append(offset)

        def load(self, data, skip=0, base=0, path="/tmp/rom.bin"):
            self.data = bytes(data)
            self.skip, self.base_addr, self.file_path = skip, base, path
            self.instructions = ns["decode_listing"](self.data[skip:], base)
            self.addr_map = ns["AddressMap"](self.instructions)
            self._fill_stats()
            self._fill_func_list()

        def show_tab(self, key):
            self.notebook.select(self.tabs[key])
            self.root.update()

    return App(root)


def artifacts_dir():
    path = os.environ.get("OSTRIX_ARTIFACTS") or "/tmp/ostrix_view_artifacts"
    os.makedirs(path, exist_ok=True)
    return path


def snapshot(widget, name):
    """Saves a screenshot of a widget as PNG (a PostScript file for a canvas
    when no screen grab is possible). Best effort: artefacts only."""
    widget.update()
    path = os.path.join(artifacts_dir(), name)
    try:
        from PIL import ImageGrab
        x, y = widget.winfo_rootx(), widget.winfo_rooty()
        ImageGrab.grab(bbox=(x, y, x + widget.winfo_width(), y + widget.winfo_height())).save(path + ".png")
    except Exception:
        if isinstance(widget, tk.Canvas):
            try:
                widget.postscript(file=path + ".ps")
            except tk.TclError:
                pass
