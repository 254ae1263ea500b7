# Windowed listing: the text widget holds only the listing lines around the
# view, so that a file of millions of lines shows at once and scrolls without
# delay. The scrollbar, the highlight mark, the selection and the insertion
# mark are kept in listing lines and carried over when the window moves.

# Listing lines held in the text widget at a time.
LISTING_WINDOW_LINES = 240
# The window moves when the view comes this close to one of its edges
# (unless that edge is the start or the end of the listing).
LISTING_EDGE_LINES = 40
# Lines copied at most from one selection.
COPY_LINE_LIMIT = 200000


class ListingWindow:
    """Which listing lines the text widget of the window (app) holds.

    first is the listing line (counted from 1) on text line 1, count the
    number of listing lines held; a listing that fits is held whole, and
    then the text widget scrolls by itself as it always did."""

    def __init__(self, app):
        self.app = app
        self.reset()

    def reset(self):
        self.first = 1
        self.count = 0
        self.highlight = None   # listing line of the highlight mark
        self.selection = None   # ((line, column), (line, column)) of the selection
        self.insert = None      # (line, column) of the insertion mark while outside the window
        self._moving = False

    # ---- lines ----------------------------------------------------------

    def global_line(self, text_line):
        return self.first + text_line - 1

    def text_line(self, line):
        return line - self.first + 1

    def holds(self, line):
        return self.first <= line < self.first + self.count

    def holds_all(self):
        return self.first == 1 and self.count >= self.app._line_count()

    def visible_lines(self):
        height = self.app.text.winfo_height()
        if height <= 1:
            return 50
        return max(1, height // self.app._line_height())

    # ---- rendering ------------------------------------------------------

    def _clamp_first(self, first):
        """First line of a window asked to start at first, kept inside the listing."""
        total = self.app._line_count()
        return max(1, min(first, total - min(total, LISTING_WINDOW_LINES) + 1))

    def render(self, first):
        """Fills the text widget with the window of lines starting near first."""
        app = self.app
        total = app._line_count()
        size = min(total, LISTING_WINDOW_LINES)
        first = self._clamp_first(first)
        self._save_marks()
        parts = []
        line_parts = app._line_parts
        for line in range(first, first + size):
            parts += line_parts(line)
        t = app.text
        t.config(state=tk.NORMAL)
        t.delete("1.0", tk.END)
        if parts:
            t.insert(tk.END, *parts)
        t.config(state=tk.DISABLED)
        self.first, self.count = first, size
        self._restore_marks()

    def refresh(self):
        """Renders the window again at the same place (the listing grew)."""
        if not self.count:
            self.show_top(1)
            return
        top = self.app._top_line()
        self.render(self.first)
        self._set_top(top)

    def _set_top(self, line):
        self.app.text.yview(f"{self.text_line(line)}.0")

    def _needs_move(self, top, bottom):
        """True when lines top up to (not including) bottom lie outside the
        window or too near one of its inner edges."""
        total = self.app._line_count()
        lo = self.first + (LISTING_EDGE_LINES if self.first > 1 else 0)
        end = self.first + self.count
        hi = end - (LISTING_EDGE_LINES if end <= total else 0)
        return top < lo or bottom > hi

    def show_top(self, line):
        """Scrolls so that listing line is at the top of the view."""
        total = self.app._line_count()
        if not total:
            return
        visible = self.visible_lines()
        line = max(1, min(line, max(1, total - visible + 1)))
        if not self.count or self._needs_move(line, line + visible):
            self.render(line - (LISTING_WINDOW_LINES - visible) // 2)
        self._set_top(line)

    def see(self, line):
        """Brings listing line into view, moving the window when needed."""
        total = self.app._line_count()
        if not total:
            return
        line = max(1, min(line, total))
        if not self.count or self._needs_move(line, line + 1):
            self.render(line - LISTING_WINDOW_LINES // 2)
        self.app.text.see(f"{self.text_line(line)}.0")

    # ---- scrolling ------------------------------------------------------

    def on_scrollbar(self, *args):
        """The scrollbar's command, in listing lines."""
        app = self.app
        if self.holds_all():
            app.text.yview(*args)
            return
        total = app._line_count()
        top = app._top_line()
        if args[0] == "moveto":
            self.show_top(int(float(args[1]) * total) + 1)
        elif args[0] == "scroll":
            step = int(args[1])
            if args[2] == "pages":
                step *= max(1, self.visible_lines() - 2)
            self.show_top(top + step)

    def on_text_scrolled(self, first, last):
        """The text widget scrolled (wheel, keys, see): moves the window
        when the view nears its edge and sets the scrollbar for the listing."""
        app = self.app
        if self.holds_all() or not self.count:
            app.vscroll.set(first, last)
            return
        # The fraction tells where the view is now; "@0,0" may still show
        # the place before a pending "see".
        top = self.global_line(int(float(first) * (self.count + 1) + 1e-6) + 1)
        visible = self.visible_lines()
        new_first = self._clamp_first(top - (LISTING_WINDOW_LINES - visible) // 2)
        if not self._moving and new_first != self.first and self._needs_move(top, top + visible):
            self._moving = True
            try:
                self.render(new_first)
                self._set_top(top)
            finally:
                self._moving = False
        total = app._line_count()
        app.vscroll.set((top - 1) / total, min(1.0, (top - 1 + visible) / total))

    # ---- marks ----------------------------------------------------------

    def _to_listing(self, index):
        line, col = self.app.text.index(index).split(".")
        return self.global_line(int(line)), int(col)

    def _clip(self, span):
        """Text indices of the part of a listing span the window holds, or None."""
        (l1, c1), (l2, c2) = span
        end = self.first + self.count
        if l2 < self.first or l1 >= end:
            return None
        start = f"{self.text_line(l1)}.{c1}" if l1 >= self.first else "1.0"
        stop = f"{self.text_line(l2)}.{c2}" if l2 < end else f"{self.count + 1}.0"
        return start, stop

    def current_selection(self):
        """The selection in listing lines, kept whole when it reaches past the window."""
        ranges = self.app.text.tag_ranges("sel")
        if not ranges:
            # a selection wholly outside the window is still the selection
            if self.selection is not None and self._clip(self.selection) is None:
                return self.selection
            return None
        start, stop = str(ranges[0]), str(ranges[-1])
        if self.selection is not None:
            clipped = self._clip(self.selection)
            t = self.app.text
            if clipped and t.compare(clipped[0], "==", start) and t.compare(clipped[1], "==", stop):
                return self.selection
        return self._to_listing(start), self._to_listing(stop)

    def _save_marks(self):
        if not self.count:
            return
        self.selection = self.current_selection()
        self.insert = self._insert_position()

    def _restore_marks(self):
        t = self.app.text
        if self.highlight is not None and self.holds(self.highlight):
            tl = self.text_line(self.highlight)
            t.tag_add("highlight", f"{tl}.0", f"{tl + 1}.0")
        if self.selection is not None:
            clipped = self._clip(self.selection)
            if clipped:
                t.tag_add("sel", *clipped)
        # The insertion mark is kept aside only while the window does not hold it.
        if self.insert is not None and self.first <= self.insert[0] <= self.first + self.count:
            t.mark_set(tk.INSERT, f"{self.text_line(self.insert[0])}.{self.insert[1]}")
            self.insert = None

    def set_highlight(self, line):
        t = self.app.text
        self.highlight = line
        t.tag_remove("highlight", "1.0", tk.END)
        if self.holds(line):
            tl = self.text_line(line)
            t.tag_add("highlight", f"{tl}.0", f"{tl + 1}.0")

    def _insert_position(self):
        if self.insert is not None:
            return self.insert
        return self._to_listing(tk.INSERT)

    def remember_insert(self):
        """The mark was just set in the window: what was kept aside is stale."""
        self.insert = None

    def insert_line(self):
        """Listing line of the insertion mark (the line chosen last)."""
        return self._insert_position()[0]

    def copy_selection(self, event=None):
        """Copies the selected listing text, also the lines outside the window."""
        span = self.current_selection()
        if span is None:
            return "break"
        (l1, c1), (l2, c2) = span
        app = self.app
        total = app._line_count()
        l2 = min(l2, total + 1, l1 + COPY_LINE_LIMIT)
        lines = [app._line_text(line) for line in range(l1, min(l2, total) + 1)]
        if l2 <= total:
            lines[-1] = lines[-1][:c2]
        else:
            lines.append("")
        lines[0] = lines[0][c1:]
        app.root.clipboard_clear()
        app.root.clipboard_append("\n".join(lines))
        return "break"
