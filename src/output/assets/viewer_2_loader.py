# Loading of a file into the window: a small file decodes at once, a larger
# one in steps from after() callbacks, so that the window shows the first
# lines at once and stays responsive while the rest decodes.

import time

# Files up to this size (after the skipped header) decode in one go.
LOAD_AT_ONCE_BYTES = 1 << 20
# Bytes decoded between two looks at the clock, and the time one step may take.
LOAD_STEP_BYTES = 1 << 16
LOAD_STEP_SECONDS = 0.05


class ListingLoader:
    """Decodes the window's file (app) into a DecodedListing.

    start() replaces app.instructions and app.addr_map at once; the window
    hears of the progress through app._on_listing_first_lines() (once, when
    the first lines are there) and app._on_listing_loaded() (at the end).
    A new start() cancels the load still running."""

    def __init__(self, app):
        self.app = app
        self.listing = None
        self._job = None
        self._shown = False

    @property
    def busy(self):
        return self.listing is not None

    def cancel(self):
        if self._job is not None:
            self.app.root.after_cancel(self._job)
            self._job = None
        self.listing = None

    def start(self, data, base):
        self.cancel()
        app = self.app
        listing = DecodedListing(data, base)
        app.instructions = listing
        app.addr_map = AddressMap(listing)
        self._shown = False
        if len(data) <= LOAD_AT_ONCE_BYTES:
            listing.decode_all()
            self._shown = True
            app._on_listing_first_lines()
            app._on_listing_loaded()
            return
        self.listing = listing
        self._step()

    def _step(self):
        self._job = None
        listing = self.listing
        if listing is None:
            return
        # At least one piece per step, then more while the step's time lasts.
        deadline = time.monotonic() + LOAD_STEP_SECONDS
        listing.decode_step(LOAD_STEP_BYTES)
        while not listing.done and time.monotonic() < deadline:
            listing.decode_step(LOAD_STEP_BYTES)
        app = self.app
        if not self._shown and (listing.line_count() or listing.done):
            self._shown = True
            app._on_listing_first_lines()
        if listing.done:
            self.listing = None
            app._on_listing_loaded()
            return
        app._show_load_progress(listing.pos, len(listing.data))
        self._job = app.root.after(1, self._step)
